'use strict';
// The JavaScript API: fresh state per call, in-memory files, the helpers, and the refusals and
// limits of the WebAssembly platform.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const tessark = require('../lib/tessark.js');
const h = require('./helpers.js');

const anim = fs.readFileSync(path.join(h.corpus, 'real', 'wuffs-muybridge.gif'));
const lang = { LANG: h.env.LANG };

test('a job never sees the previous job\'s state', async () => {
  // -w and the default frame are process-wide in the program; a reused instance keeps them.
  const inputs = { 'a.gif': anim };
  const quiet = await tessark.run(['-w', '-d', '5', 'a.gif', '-o', 'q.gif', '-d', '10'], inputs, { env: lang });
  assert.equal(quiet.stderr, '');
  const args = ['a.gif', '-o', 'out.gif', '-d', '10'];
  const loud = await tessark.run(args, inputs, { env: lang });
  h.assertSameResult(assert, loud, h.runIn([h.native], args, inputs), 'second job');
  assert.match(loud.stderr, /warning/);
});

test('files: inputs in folders and outputs by the names given', async () => {
  const r = await tessark.run(['--explode', 'in/a.gif', '-o', '/abs/frame.gif'], { 'in/a.gif': anim, '/abs/x': 'x' });
  assert.equal(r.status, 0, r.stderr);
  const names = Object.keys(r.files);
  assert.ok(names.length > 1 && names.every((n) => n.startsWith('/abs/frame.gif.')), names.join(' '));
  const missing = await tessark.run(['in/a.gif', '-o', 'nowhere/b.gif'], { 'in/a.gif': anim });
  assert.equal(missing.status, 1, 'no folder is made for an output');
  const info = await tessark.run(['-I', 'in/a.gif'], { 'in/a.gif': anim });
  assert.deepEqual(Object.keys(info.files), [], 'an unchanged input is not an output');
});

test('standard input and output carry GIF bytes', async () => {
  const r = await tessark.run(['-O2'], {}, { stdin: anim });
  const want = h.runIn([h.native], ['-O2'], {}, { stdin: anim });
  h.assertSameResult(assert, r, want, '-O2 from stdin');
  assert.ok(r.stdoutBytes.length > 0);
});

test('optimize() and optimizeArgs() make the command line\'s bytes', async () => {
  const cases = [
    [{ level: 3, lossy: 80 }, ['-O3', '--lossy=80']],
    [{ colors: 64, dither: true }, ['--colors=64', '--dither']],
    [{ level: 2, keepEmpty: true, width: 20 }, ['-O2', '--optimize=keep-empty', '--resize-width=20']],
    [{ scale: 0.5, resizeMethod: 'lanczos3', args: ['--no-comments'] },
      ['--scale=0.5', '--resize-method=lanczos3', '--no-comments']],
  ];
  for (const [options, args] of cases) {
    assert.deepEqual(tessark.optimizeArgs(options), args);
    const have = await tessark.optimize(anim, options);
    const want = h.runIn([h.native], [...args, 'in.gif', '-o', 'out.gif'], { 'in.gif': anim });
    assert.equal(Buffer.compare(Buffer.from(have), Buffer.from(want.files['out.gif'])), 0, args.join(' '));
  }
});

test('optimize() rejects with the program\'s message', async () => {
  await assert.rejects(tessark.optimize(new Uint8Array([1, 2, 3])), (e) => {
    assert.ok(e instanceof tessark.TessarkError);
    assert.match(e.message, /input\.gif/);
    assert.equal(e.result.status, 1);
    return true;
  });
  await assert.rejects(tessark.optimize(anim, { colors: 'lots' }), tessark.TessarkError);
});

test('probe() gives the native probe\'s object', async () => {
  const have = await tessark.probe(anim, { name: 'm.gif' });
  const want = h.runIn([h.nativeProbe], ['m.gif'], { 'm.gif': anim });
  assert.deepEqual(have, JSON.parse(Buffer.from(want.stdoutBytes).toString()));
  const bad = await tessark.probe(new Uint8Array([1, 2, 3]));
  assert.equal(bad.readable, false);
});

test('what the platform lacks is refused, not crashed on', async () => {
  const r = await tessark.run(['--transform-colormap', 'cat', 'a.gif', '-o', 'b.gif'], { 'a.gif': anim }, { env: lang });
  assert.equal(r.status, 1);
  assert.equal(r.stderr, 'tessark: fatal error: can’t run color transformation command: Function not implemented\n');
  assert.deepEqual(Object.keys(r.files), []);
});

test('running out of memory ends the job with the program\'s message', async () => {
  // 3.6e9 pixels: past the module's 4 GiB.
  const r = await tessark.run(['--resize', '60000x60000', 'a.gif', '-o', 'b.gif'], { 'a.gif': anim });
  assert.equal(r.status, 1);
  assert.match(r.stderr, /^tessark: Out of memory, giving up( \(huge allocation\))?\n$/);
  assert.deepEqual(Object.keys(r.files), []);
  const after = await tessark.run(['-O3', 'a.gif', '-o', 'b.gif'], { 'a.gif': anim });
  assert.equal(after.status, 0, 'the next job starts afresh');
});

test('bad arguments are refused before anything runs', async () => {
  await assert.rejects(tessark.run('-O3'), TypeError);
  await assert.rejects(tessark.run(['a.gif'], { 'a.gif': 42 }), TypeError);
});
