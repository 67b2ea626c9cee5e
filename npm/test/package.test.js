'use strict';
// The packed package installs from its tarball alone, offline, and its commands work there.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const { execFileSync } = require('child_process');
const h = require('./helpers.js');

test('npm pack gives a tarball that installs and runs offline', () => {
  h.inScratch((dir) => {
    const npmEnv = { ...h.env, npm_config_offline: 'true', npm_config_audit: 'false',
      npm_config_fund: 'false', npm_config_update_notifier: 'false', npm_config_cache: path.join(dir, 'cache') };
    const npm = (args, cwd) => execFileSync('npm', args, { cwd, env: npmEnv, encoding: 'utf8' });
    const packed = JSON.parse(npm(['pack', '--json', '--pack-destination', dir], path.join(h.repo, 'npm')));
    const tarball = path.join(dir, packed[0].filename);
    const listed = packed[0].files.map((f) => f.path);
    for (const f of ['bin/tessark.js', 'lib/tessark.js', 'lib/tessark.d.ts', 'wasm/tessark.wasm', 'LICENSE'])
      assert.ok(listed.includes(f), `tarball lacks ${f}`);

    const project = path.join(dir, 'project');
    fs.mkdirSync(project);
    fs.writeFileSync(path.join(project, 'package.json'), '{"name": "user", "private": true}');
    npm(['install', '--offline', '--ignore-scripts', tarball], project);

    const npx = (args) => execFileSync('npx', ['--offline', '--no-install', ...args],
      { cwd: project, env: npmEnv, encoding: 'utf8' });
    assert.equal(npx(['tessark', '--version']), execFileSync(h.native, ['--version'], { encoding: 'utf8' }));
    const gif = path.join(h.corpus, 'real', 'wuffs-muybridge.gif');
    fs.copyFileSync(gif, path.join(project, 'in.gif'));
    npx(['tessark', '-O3', '--lossy=80', 'in.gif', '-o', 'out.gif']);
    const want = execFileSync(h.native, ['-O3', '--lossy=80', gif]);
    assert.equal(Buffer.compare(fs.readFileSync(path.join(project, 'out.gif')), want), 0, 'npx tessark -O3 --lossy=80');
    const probed = JSON.parse(npx(['tessark-probe', 'out.gif']));
    assert.equal(probed.readable, true);

    // The main export, from the installed copy.
    const script = "require('tessark').optimize(require('fs').readFileSync('in.gif'), {level: 3, lossy: 80})" +
      ".then((b) => process.stdout.write(Buffer.from(b)))";
    const viaApi = execFileSync(process.execPath, ['-e', script], { cwd: project });
    assert.equal(Buffer.compare(viaApi, want), 0, 'require("tessark").optimize');
    const esm = "import { probe } from 'tessark'; import { readFileSync } from 'fs';" +
      "process.stdout.write(JSON.stringify(await probe(readFileSync('out.gif'), { name: 'out.gif' })));";
    const viaImport = execFileSync(process.execPath, ['--input-type=module', '-e', esm], { cwd: project, encoding: 'utf8' });
    assert.deepEqual(JSON.parse(viaImport), probed, 'import { probe } from "tessark"');
  });
});
