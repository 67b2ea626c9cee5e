#!/usr/bin/env node
'use strict';
// Speed of the WebAssembly program under Node against the native one on one thread, over the
// bench corpus, best of a few runs. The native job is timed as a process; the WebAssembly job
// as a fresh instance of the compiled program in this Node process, on the same real files, as
// the package's command runs it less Node's own start-up, which is printed on its own line.
// Prints each file's ratio (native time / wasm time; 1 is as fast) and the geometric means.
//
//   node bench/wasm_speed.js [NATIVE_TESSARK]   (default build/release/src/tessark)
//   RUNS=n   runs per measurement (default 3)
const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawnSync } = require('child_process');
const { runOnFiles } = require('../npm/lib/cli.js');

const repo = path.join(__dirname, '..');
const native = process.argv[2] || path.join(repo, 'build', 'release', 'src', 'tessark');
const wasm = path.join(repo, 'npm', 'bin', 'tessark.js');
const corpus = process.env.TESSARK_CORPUS_DIR || path.join(repo, '..', 'shared', 'corpus');
const runs = Number(process.env.RUNS || 3);
const env = { ...process.env, TESSARK_THREADS: '1' };
const out = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'tessark-bench-')), 'out.gif');

function best(measure) {
  let t = Infinity;
  for (let i = 0; i < runs; ++i) t = Math.min(t, measure());
  return t;
}

function nativeSeconds(args) {
  return best(() => {
    const start = process.hrtime.bigint();
    const r = spawnSync(native, args, { env, stdio: ['ignore', 'ignore', 'pipe'] });
    if (r.status !== 0) throw new Error(`${native} ${args.join(' ')}: ${r.stderr}`);
    return Number(process.hrtime.bigint() - start) / 1e9;
  });
}

async function wasmSeconds(args) {
  let t = Infinity;
  for (let i = 0; i < runs; ++i) {
    const start = process.hrtime.bigint();
    const status = await runOnFiles('tessark', args, env);
    if (status !== 0) throw new Error(`wasm ${args.join(' ')}: status ${status}`);
    t = Math.min(t, Number(process.hrtime.bigint() - start) / 1e9);
  }
  return t;
}

async function main() {
  const files = fs.readdirSync(path.join(corpus, 'bench')).filter((f) => f.endsWith('.gif')).sort();
  // Compiles the module: once per process.
  await runOnFiles('tessark', [path.join(corpus, 'bench', files[0]), '-o', out], env);
  const startup = best(() => {
    const start = process.hrtime.bigint();
    spawnSync(process.execPath, [wasm, '--version'], { stdio: 'ignore' });
    return Number(process.hrtime.bigint() - start) / 1e9;
  });
  console.log(`node start-up and compile per command: ${startup.toFixed(3)} s`);
  const jobs = [['copy', []], ['-O3 --lossy=80', ['-O3', '--lossy=80']]];
  for (const [label, options] of jobs) {
    let logSum = 0;
    let logSumCommand = 0;
    for (const f of files) {
      const args = [...options, path.join(corpus, 'bench', f), '-o', out];
      const n = nativeSeconds(args);
      const w = await wasmSeconds(args);
      const ratio = n / w;
      logSum += Math.log(ratio);
      logSumCommand += Math.log(n / (w + startup));
      console.log(`${label.padEnd(16)} ${f.padEnd(32)} native ${n.toFixed(3)} s  wasm ${w.toFixed(3)} s  ratio ${ratio.toFixed(2)}` +
        `  as a command ${(n / (w + startup)).toFixed(2)}`);
    }
    console.log(`wasm ${label} speed vs native (geomean): ${Math.exp(logSum / files.length).toFixed(2)}`);
    console.log(`  as a command, Node start-up included (geomean): ${Math.exp(logSumCommand / files.length).toFixed(2)}`);
  }
  fs.rmSync(path.dirname(out), { recursive: true, force: true });
}

main();
