// The page in a real browser: Debian's chromium, headless, on the built page served from
// 127.0.0.1, checked against the native program.
//
//   TESSARK_WEB_DIR     the built page (default build/web, made by web/serve --build-only)
//   TESSARK_NATIVE      the native program (default build/app/src/tessark)
//   CHROMIUM            the browser (default: chromium on PATH)
//   TESSARK_SCREENSHOT  where the screenshot goes (default build/web-test/web.png)
import { after, before, beforeEach, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { basename, dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import puppeteer from 'puppeteer-core';
import { startServer } from '../server.mjs';
import { splitArgs } from '../args.js';

const repo = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
const webDir = resolve(repo, process.env.TESSARK_WEB_DIR || 'build/web');
const native = resolve(repo, process.env.TESSARK_NATIVE || 'build/app/src/tessark');
const corpus = resolve(repo, '../shared/corpus');
const screenshot = resolve(repo, process.env.TESSARK_SCREENSHOT || 'build/web-test/web.png');
const animation = join(corpus, 'real/pillow-chi.gif');

function findChromium() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  const which = spawnSync('sh', ['-c', 'command -v chromium'], { encoding: 'utf8' });
  assert.equal(which.status, 0, 'chromium is not on PATH (apt-get install chromium, or set CHROMIUM)');
  return which.stdout.trim();
}

// The native program in a scratch folder, so that its messages name files as the page does.
function runNative(args, inputs) {
  const dir = mkdtempSync(join(tmpdir(), 'tessark-native-'));
  try {
    for (const [name, path] of Object.entries(inputs)) {
      execFileSync('cp', [path, join(dir, name)]);
    }
    const r = spawnSync(native, args, { cwd: dir, encoding: 'buffer' });
    const files = {};
    for (const f of readdirSync(dir)) if (!(f in inputs)) files[f] = readFileSync(join(dir, f));
    return { status: r.status, stderr: r.stderr.toString(), files };
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

// Messages start with the program's name, which is the only part allowed to differ.
const withoutProgram = (text) => text.split('\n').map((l) => l.replace(/^[^:\s]+: /, '')).join('\n');

describe('the page in a real browser', { timeout: 240_000 }, () => {
  let browser, page, server, url, downloads, profile;

  before(async () => {
    assert.ok(existsSync(join(webDir, 'index.html')), `no built page in ${webDir}: run web/serve --build-only`);
    assert.ok(existsSync(native), `no native program at ${native}`);
    ({ server, url } = await startServer(webDir));
    profile = mkdtempSync(join(tmpdir(), 'tessark-chromium-'));
    downloads = mkdtempSync(join(tmpdir(), 'tessark-downloads-'));
    const args = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
                  '--disable-background-networking', '--disable-component-update', '--disable-sync',
                  `--user-data-dir=${profile}`];
    if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
    // headless: false keeps puppeteer from adding its own headless flag beside ours.
    browser = await puppeteer.launch({ executablePath: findChromium(), headless: false, args });
    page = await browser.newPage();
    await page.setViewport({ width: 1200, height: 1400 });
    const offsite = [];
    page.on('request', (req) => {
      if (!req.url().startsWith(url) && !/^(blob|data):/.test(req.url())) offsite.push(req.url());
    });
    page.offsite = offsite;
    const cdp = await page.createCDPSession();
    await cdp.send('Browser.setDownloadBehavior', { behavior: 'allow', downloadPath: downloads });
  });

  // Each case starts from a fresh page: its own controls, worker and results.
  beforeEach(async () => {
    await page.goto(url, { waitUntil: 'load' });
  });

  after(async () => {
    if (browser) await browser.close();
    if (server) server.close();
    for (const d of [profile, downloads]) if (d) rmSync(d, { recursive: true, force: true });
  });

  // A real drop event carrying the files, as the browser delivers one from the desktop.
  async function drop(paths) {
    const files = paths.map((p) => ({ name: basename(p), data: readFileSync(p).toString('base64') }));
    await page.evaluate((list) => {
      const dt = new DataTransfer();
      for (const f of list) {
        const bin = atob(f.data);
        const bytes = new Uint8Array(bin.length);
        for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
        dt.items.add(new File([bytes], f.name, { type: 'image/gif' }));
      }
      const target = document.getElementById('drop');
      for (const type of ['dragenter', 'dragover', 'drop']) {
        target.dispatchEvent(new DragEvent(type, { dataTransfer: dt, bubbles: true, cancelable: true }));
      }
    }, files);
  }

  const waitDone = () => page.waitForFunction(
    () => document.getElementById('run').disabled === false &&
          /^(Done|Canceled)/.test(document.getElementById('status').textContent),
    { timeout: 25_000 });

  async function setControls(values) {
    await page.evaluate((v) => {
      for (const [id, value] of Object.entries(v)) {
        const e = document.getElementById(id);
        if (e.type === 'checkbox') e.checked = value; else e.value = value;
        e.dispatchEvent(new Event('input', { bubbles: true }));
      }
    }, values);
  }

  async function runJob() {
    await page.evaluate(() => { document.getElementById('status').textContent = ''; });
    await page.click('#run');
    await waitDone();
  }

  const text = (sel) => page.$eval(sel, (e) => e.textContent);

  async function download(linkIndex = 0) {
    const name = await page.$$eval('#result-lines a[download]', (as, i) => as[i].download, linkIndex);
    const path = join(downloads, name);
    rmSync(path, { force: true });
    await page.$$eval('#result-lines a[download]', (as, i) => as[i].click(), linkIndex);
    for (let i = 0; i < 200 && !existsSync(path); i++) await new Promise((r) => setTimeout(r, 50));
    assert.ok(existsSync(path), `download ${name} did not arrive`);
    return { name, bytes: readFileSync(path) };
  }

  // The command the page offers to copy, run natively, gives the bytes the page made.
  async function checkAgainstNative(label) {
    const shown = Number(await text('#result-lines .out-bytes'));
    const got = await download();
    assert.equal(got.name, 'pillow-chi-tessark.gif');
    assert.equal(shown, got.bytes.length, `${label}: the shown size is the downloaded size`);
    const words = splitArgs(await text('#command'));
    assert.equal(words[0], 'tessark');
    const want = runNative(words.slice(1), { 'pillow-chi.gif': animation });
    assert.equal(want.status, 0, `${label}: native ${want.stderr}`);
    assert.ok(got.bytes.equals(want.files['pillow-chi-tessark.gif']),
              `${label}: page bytes differ from native (${got.bytes.length} vs ` +
              `${want.files['pillow-chi-tessark.gif'].length})`);
  }

  it('optimizes, lossy-compresses and reduces colors with the native program\'s bytes', async () => {
    await drop([animation]);  // a drop runs the job the controls show: -O3
    await waitDone();
    assert.match(await page.$eval('#args-before', (e) => e.value), /^-O3$/);
    await checkAgainstNative('-O3');

    await setControls({ lossy: '80' });
    assert.equal(await page.$eval('#args-before', (e) => e.value), '-O3 --lossy=80');
    await runJob();
    await checkAgainstNative('-O3 --lossy=80');

    await setControls({ 'opt-level': '', lossy: '0', colors: '64', dither: 'default' });
    assert.equal(await page.$eval('#args-before', (e) => e.value), '--colors 64 --dither');
    await runJob();
    await checkAgainstNative('--colors 64 --dither');
    assert.match(await text('#out-facts'), /\d+ bytes, 31 frames, \d+\.\d\d s/);
    assert.equal(await page.$$eval('#chart div', (d) => d.length), 31);
    assert.ok(await page.$$eval('#strip img', (d) => d.length) > 0);
  });

  it('crops to a box dragged on the first frame', async () => {
    await drop([animation]);
    await waitDone();
    await page.waitForSelector('#crop-area:not([hidden])');
    const box = await (await page.$('#crop-canvas')).boundingBox();
    await page.mouse.move(box.x + box.width * 0.25, box.y + box.height * 0.25);
    await page.mouse.down();
    await page.mouse.move(box.x + box.width * 0.5, box.y + box.height * 0.5, { steps: 4 });
    await page.mouse.move(box.x + box.width * 0.75, box.y + box.height * 0.75, { steps: 4 });
    await page.mouse.up();
    // pillow-chi.gif's screen is 320x240; a CSS pixel may round to a neighbouring image pixel.
    const crop = await page.$$eval('#crop-x, #crop-y, #crop-w, #crop-h', (es) => es.map((e) => Number(e.value)));
    [80, 60, 160, 120].forEach((want, i) => assert.ok(Math.abs(crop[i] - want) <= 2, `crop ${crop}`));
    assert.match(await page.$eval('#args-before', (e) => e.value), /^-O3 --crop \d+,\d+\+\d+x\d+$/);
    await runJob();
    await checkAgainstNative('crop');
    await page.click('#crop-clear');
    assert.equal(await page.$eval('#args-before', (e) => e.value), '-O3');
  });

  it('shows the program\'s own message for a wrong option', async () => {
    await drop([animation]);
    await waitDone();
    await page.$eval('#args-before', (e) => {
      e.value = '--colours 64';
      e.dispatchEvent(new Event('input', { bubbles: true }));
    });
    await runJob();
    const want = runNative(['--colours', '64', 'pillow-chi.gif', '-o', 'pillow-chi-tessark.gif'],
                           { 'pillow-chi.gif': animation });
    assert.equal(want.status, 1);
    assert.equal(await page.$eval('#result-lines li', (e) => e.dataset.status), '1');
    assert.equal(withoutProgram(await text('#messages')).trim(), withoutProgram(want.stderr).trim());
  });

  it('shows the reader\'s errors for a damaged file', async () => {
    const damaged = join(corpus, 'damaged/wuffs-artificial-gif_pixel-data-not-enough.gif');
    const want = runNative(['-O3', basename(damaged), '-o', 'x.gif'], { [basename(damaged)]: damaged });
    assert.notEqual(want.stderr, '');
    await drop([damaged]);
    await waitDone();
    const shown = withoutProgram(await text('#messages'));
    for (const line of withoutProgram(want.stderr).trim().split('\n')) {
      assert.ok(shown.includes(line), `message ${JSON.stringify(line)} not shown in ${shown}`);
    }
  });

  it('does ten files in turn, one result line each', async () => {
    const ten = readdirSync(join(corpus, 'real')).filter((f) => f.startsWith('pillow-')).slice(0, 10)
      .map((f) => join(corpus, 'real', f));
    assert.equal(ten.length, 10);
    await drop(ten);
    await waitDone();
    const lines = await page.$$eval('#result-lines li', (ls) => ls.map((l) => l.textContent));
    assert.equal(lines.length, 10);
    ten.forEach((p, i) => assert.ok(lines[i].startsWith(basename(p)), lines[i]));
    assert.equal(await page.$eval('#progress', (p) => p.value), 10);
  });

  it('stays responsive during a long job and cancels it within a second', async () => {
    await setControls({ 'opt-level': '3', lossy: '200', colors: '256', dither: 'default',
                        scale: '3', 'resize-method': 'lanczos3' });
    await drop([join(corpus, 'bench/life-640x480-200f.gif')]);
    await page.waitForFunction(() => document.getElementById('cancel').disabled === false);
    await new Promise((r) => setTimeout(r, 500));
    assert.match(await text('#status'), /^Working/, 'the long job ended too soon to cancel');
    const t0 = Date.now();
    await page.evaluate(() => 1);  // the page answers while the job runs
    assert.ok(Date.now() - t0 < 1000, 'the page froze during the job');
    const t1 = Date.now();
    await page.click('#cancel');
    await page.waitForFunction(() => document.getElementById('status').textContent === 'Canceled.' &&
                                      !document.getElementById('run').disabled, { timeout: 1000 });
    assert.ok(Date.now() - t1 < 1000);
    assert.match(await text('#result-lines li'), /canceled/);
  });

  it('plays both animations side by side and says so in a screenshot', async () => {
    await drop([animation]);
    await waitDone();
    const loaded = await page.$$eval('#in-img, #out-img',
      (imgs) => Promise.all(imgs.map((i) => i.decode().then(() => i.naturalWidth > 0, () => false))));
    assert.deepEqual(loaded, [true, true]);
    mkdirSync(dirname(screenshot), { recursive: true });
    await page.screenshot({ path: screenshot, fullPage: true });
    assert.ok(readFileSync(screenshot).length > 10_000);
    assert.deepEqual(page.offsite, [], 'a request left the page\'s origin');
  });

  it('opens files and copies the command from the keyboard, and labels every control', async () => {
    await page.focus('#drop');
    const chosen = page.waitForFileChooser({ timeout: 5000 });
    await page.evaluate(() => 0);  // lets the browser start catching the file dialog first
    await page.keyboard.press('Enter');
    const chooser = await chosen;
    await chooser.accept([animation]);
    await waitDone();
    assert.match(await text('#result-lines li'), /^pillow-chi\.gif: 85539 → \d+ bytes/);
    await browser.defaultBrowserContext().overridePermissions(url.replace(/\/$/, ''),
      ['clipboard-read', 'clipboard-write', 'clipboard-sanitized-write']);
    await page.focus('#copy');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => document.getElementById('copy-status').textContent === 'Copied.');
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()),
                 'tessark -O3 pillow-chi.gif -o pillow-chi-tessark.gif');
    // Live regions that are empty until they speak need no label.
    const unlabelled = await page.$$eval('input, select, button, canvas, [role]:not([role=status])', (es) => es
      .filter((e) => !(e.labels && e.labels.length) && !e.getAttribute('aria-label') &&
                     !e.getAttribute('aria-labelledby') && !e.textContent.trim())
      .map((e) => e.id || e.outerHTML.slice(0, 60)));
    assert.deepEqual(unlabelled, []);
  });

  it('fits a phone\'s width', async () => {
    await page.setViewport({ width: 360, height: 800 });
    try {
      const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
      assert.ok(overflow <= 0, `the page is ${overflow} pixels wider than the phone`);
    } finally {
      await page.setViewport({ width: 1200, height: 1400 });
    }
  });
});
