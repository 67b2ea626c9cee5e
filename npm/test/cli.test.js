'use strict';
// The package's commands under Node on real files against the native programs: the common
// jobs, standard streams, messages, exit statuses and the modes of the files written.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const { spawnSync } = require('child_process');
const h = require('./helpers.js');

const wasm = [process.execPath, path.join(h.bin, 'tessark.js')];
const wasmProbe = [process.execPath, path.join(h.bin, 'tessark-probe.js')];
const files = ['real/pillow-dispose_prev.gif', 'real/wuffs-hippopotamus.interlaced.gif',
  'damaged/wuffs-artificial-gif_pixel-data-not-enough.gif'];

function inputsOf(rel) {
  return { [path.basename(rel)]: fs.readFileSync(path.join(h.corpus, rel)) };
}

test('the common jobs write the native bytes and messages', () => {
  const jobs = [[], ['-O3', '--lossy=80'], ['--colors', '64', '--dither'], ['--explode'],
    ['--crop', '10,10+50x50', '--rotate-90'], ['-b', '-O2'], ['--nonsense'], ['-o']];
  for (const rel of files) {
    const inputs = inputsOf(rel);
    const name = Object.keys(inputs)[0];
    for (const job of jobs) {
      const args = job.includes('-b') ? [...job, name] : [...job, name, '-o', 'out.gif'];
      h.assertSameResult(assert, h.runIn(wasm, args, inputs), h.runIn([h.native], args, inputs), args.join(' '));
    }
  }
});

test('standard input, output and error as the native program has them', () => {
  const inputs = inputsOf(files[0]);
  const gif = Object.values(inputs)[0];
  const cases = [
    { args: ['-O3'], stdin: gif },
    { args: ['-I', '-'], stdin: gif },
    { args: ['--info', '--xinfo', Object.keys(inputs)[0]] },
    { args: ['missing.gif'] },
    { args: ['--help'] },
    { args: ['--version'] },
  ];
  for (const c of cases) {
    const have = h.runIn(wasm, c.args, inputs, { stdin: c.stdin });
    h.assertSameResult(assert, have, h.runIn([h.native], c.args, inputs, { stdin: c.stdin }), c.args.join(' '));
  }
});

test('tessark-probe reports as the native probe', () => {
  for (const rel of files) {
    const inputs = inputsOf(rel);
    const args = ['--pretty', Object.keys(inputs)[0], 'missing.gif'];
    h.assertSameResult(assert, h.runIn(wasmProbe, args, inputs), h.runIn([h.nativeProbe], args, inputs), rel);
  }
});

test('new and replaced files get the native modes', () => {
  // The runtime's own file-creation mask would make new files unreadable.
  h.inScratch((dir) => {
    const gif = path.join(h.corpus, files[0]);
    const modes = {};
    for (const [label, command] of [['native', [h.native]], ['wasm', wasm]]) {
      const out = path.join(dir, `${label}.gif`);
      const kept = path.join(dir, `${label}-kept.gif`);
      fs.copyFileSync(gif, kept);
      fs.chmodSync(kept, 0o640);
      const script = 'umask 027; "$@" -O1 "$GIF" -o "$OUT" && "$@" -O2 "$GIF" -o "$KEPT"';
      const r = spawnSync('sh', ['-c', script, 'sh', ...command],
        { env: { ...h.env, GIF: gif, OUT: out, KEPT: kept } });
      assert.equal(r.status, 0, r.stderr.toString());
      modes[label] = [fs.statSync(out).mode & 0o7777, fs.statSync(kept).mode & 0o7777];
    }
    assert.deepEqual(modes.wasm, modes.native);
    assert.deepEqual(modes.native, [0o640, 0o640]);
  });
});

test('links are written through, read-only files kept, as by the native program', () => {
  h.inScratch((dir) => {
    const gif = path.join(h.corpus, files[0]);
    const seen = {};
    for (const [label, command] of [['native', [h.native]], ['wasm', wasm]]) {
      const d = path.join(dir, label);
      fs.mkdirSync(d);
      fs.copyFileSync(gif, path.join(d, 'target.gif'));
      fs.symlinkSync('target.gif', path.join(d, 'soft.gif'));
      fs.copyFileSync(gif, path.join(d, 'hard.gif'));
      fs.linkSync(path.join(d, 'hard.gif'), path.join(d, 'hard2.gif'));
      fs.chmodSync(path.join(d, 'target.gif'), 0o644);
      fs.chmodSync(path.join(d, 'hard.gif'), 0o644);
      fs.copyFileSync(gif, path.join(d, 'ro.gif'));
      fs.chmodSync(path.join(d, 'ro.gif'), 0o444);
      const statuses = ['soft.gif', 'hard.gif', 'ro.gif'].map((out) =>
        spawnSync(command[0], [...command.slice(1), '-O3', gif, '-o', out], { cwd: d, env: h.env }).status);
      seen[label] = {
        statuses,
        soft: fs.lstatSync(path.join(d, 'soft.gif')).isSymbolicLink(),
        links: fs.statSync(path.join(d, 'hard2.gif')).nlink,
        bytes: ['target.gif', 'hard2.gif', 'ro.gif'].map((f) => fs.readFileSync(path.join(d, f)).toString('base64')),
      };
    }
    assert.deepEqual(seen.wasm, seen.native);
    assert.equal(seen.native.soft, true);
    assert.equal(seen.native.links, 2);
  });
});

test('--transform-colormap needs the native program and says so', () => {
  const inputs = inputsOf(files[0]);
  const r = h.runIn(wasm, ['--transform-colormap', 'cat', Object.keys(inputs)[0], '-o', 'out.gif'], inputs);
  assert.equal(r.status, 1);
  assert.match(r.stderr, /^tessark: fatal error: can.t run color transformation command: Function not implemented\n$/);
  assert.deepEqual(Object.keys(r.files), []);
});
