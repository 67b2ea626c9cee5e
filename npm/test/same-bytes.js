'use strict';
// The WebAssembly program under Node against the native one: every corpus file through the
// common jobs, with equal output files, standard output, messages and exit status. One test
// file per corpus folder, so that the test runner takes them in parallel.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const tessark = require('../lib/tessark.js');
const h = require('./helpers.js');

const optionSets = [
  [],
  ['-O3'],
  ['-O3', '--lossy=80'],
  ['--colors', '64', '--dither'],
  ['--scale', '0.5', '--resize-method', 'lanczos3'],
  ['-U'],
  ['--crop', '10,10+50x50', '--rotate-90'],
  ['--explode'],
  ['-I', '--xinfo'],
];

function argsFor(options, name) {
  return options.includes('-I') ? [...options, name] : [...options, name, '-o', 'out.gif'];
}

function testFolder(kind) {
  for (const file of h.corpusFiles(kind)) {
    const name = path.basename(file);
    test(`${kind}/${name}`, async (t) => {
      const inputs = { [name]: fs.readFileSync(file) };
      for (const options of optionSets) {
        const args = argsFor(options, name);
        await t.test(args.join(' '), async () => {
          const want = h.runIn([h.native], args, inputs);
          const have = await tessark.run(args, inputs, { env: { LANG: h.env.LANG } });
          h.assertSameResult(assert, have, want, args.join(' '));
        });
      }
    });
  }
}

module.exports = { testFolder };
