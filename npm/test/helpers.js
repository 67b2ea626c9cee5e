'use strict';
// Shared by the package's tests: where the native program and the corpus are, and running the
// native program in a scratch folder the way the WebAssembly one runs.
const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawnSync } = require('child_process');

const repo = path.join(__dirname, '..', '..');
const corpus = process.env.TESSARK_CORPUS_DIR || path.join(repo, '..', 'shared', 'corpus');
const native = path.resolve(repo, process.env.TESSARK_NATIVE || 'build/dev/src/tessark');
const nativeProbe = path.resolve(repo, process.env.TESSARK_NATIVE_PROBE || path.join(path.dirname(native), 'tessark-probe'));
const bin = path.join(repo, 'npm', 'bin');
// One environment for both programs: LANG decides the messages' quotation marks.
const env = { ...process.env, LANG: 'C.UTF-8', TESSARK_THREADS: '1' };

function corpusFiles(kind) {
  const dir = path.join(corpus, kind);
  return fs.readdirSync(dir).filter((f) => f.endsWith('.gif')).sort().map((f) => path.join(dir, f));
}

function scratch() {
  return fs.mkdtempSync(path.join(os.tmpdir(), 'tessark-npm-'));
}

// Runs fn(dir) in a fresh scratch folder, removed afterwards whatever fn does.
function inScratch(fn) {
  const dir = scratch();
  try {
    return fn(dir);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

// Every file in dir except those in `inputs` (names -> bytes) that are unchanged.
function changedFiles(dir, inputs) {
  const out = {};
  for (const name of fs.readdirSync(dir).sort()) {
    const bytes = fs.readFileSync(path.join(dir, name));
    if (inputs[name] && Buffer.compare(bytes, Buffer.from(inputs[name])) === 0) continue;
    out[name] = new Uint8Array(bytes);
  }
  return out;
}

// Runs a command in a fresh folder holding `inputs`; the same shape as the API's results.
function runIn(command, args, inputs, options = {}) {
  return inScratch((dir) => {
    for (const [name, bytes] of Object.entries(inputs)) fs.writeFileSync(path.join(dir, name), bytes);
    const r = spawnSync(command[0], [...command.slice(1), ...args], {
      cwd: dir, env, input: options.stdin, maxBuffer: 1 << 30,
    });
    if (r.error) throw r.error;
    return {
      status: r.status === null ? `signal ${r.signal}` : r.status,
      stdoutBytes: new Uint8Array(r.stdout),
      stderr: r.stderr.toString('utf8'),
      files: changedFiles(dir, inputs),
    };
  });
}

function firstDifference(a, b) {
  const n = Math.min(a.length, b.length);
  for (let i = 0; i < n; ++i) if (a[i] !== b[i]) return i;
  return a.length === b.length ? -1 : n;
}

// Asserts two results equal, saying what differs first.
function assertSameResult(assert, have, want, label) {
  assert.equal(have.status, want.status, `${label}: exit status; stderr have ${JSON.stringify(have.stderr)}`);
  assert.equal(have.stderr, want.stderr, `${label}: standard error`);
  const at = firstDifference(have.stdoutBytes, want.stdoutBytes);
  assert.equal(at, -1, `${label}: standard output differs at byte ${at} (have ${have.stdoutBytes.length}, want ${want.stdoutBytes.length} bytes)`);
  assert.deepEqual(Object.keys(have.files).sort(), Object.keys(want.files).sort(), `${label}: files written`);
  for (const name of Object.keys(want.files)) {
    const d = firstDifference(have.files[name], want.files[name]);
    assert.equal(d, -1, `${label}: ${name} differs at byte ${d} (have ${have.files[name].length}, want ${want.files[name].length} bytes)`);
  }
}

module.exports = { repo, corpus, native, nativeProbe, bin, env, corpusFiles, inScratch, runIn, assertSameResult };
