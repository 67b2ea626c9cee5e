import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { request } from 'node:http';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startServer } from '../server.mjs';

// Raw paths, so that "..", "%2e%2e" and "%2f" reach the server as a client may send them.
function get(url, path) {
  const { hostname, port } = new URL(url);
  return new Promise((ok, fail) => {
    request({ hostname, port, path }, (res) => {
      res.resume();
      res.on('end', () => ok({ status: res.statusCode, type: res.headers['content-type'] }));
    }).on('error', fail).end();
  });
}

describe('the static server', () => {
  let parent, server, url;
  before(async () => {
    parent = mkdtempSync(join(tmpdir(), 'tessark-server-'));
    mkdirSync(join(parent, 'site'));
    writeFileSync(join(parent, 'site/index.html'), '<p>hi</p>');
    writeFileSync(join(parent, 'site/m.wasm'), 'x');
    writeFileSync(join(parent, 'secret.txt'), 'no');
    ({ server, url } = await startServer(join(parent, 'site')));
  });
  after(() => {
    server.close();
    rmSync(parent, { recursive: true, force: true });
  });

  it('listens on the loopback address only', () => {
    assert.equal(server.address().address, '127.0.0.1');
  });

  it('serves the folder with the types a browser needs, and nothing outside it', async () => {
    const cases = [
      ['/', 200, 'text/html; charset=utf-8'],
      ['/m.wasm', 200, 'application/wasm'],
      ['/nothing.js', 404],
      ['/../secret.txt', 404],
      ['/%2e%2e/secret.txt', 404],
      ['/..%2fsecret.txt', 403],
      ['/%E0%A4%A', 400],
    ];
    for (const [path, status, type] of cases) {
      const r = await get(url, path);
      assert.equal(r.status, status, path);
      if (type) assert.equal(r.type, type, path);
    }
  });
});
