import { splitArgs, commandLine, controlArgs, outputName, quoteArg } from './args.js';

const $ = (id) => document.getElementById(id);
const el = (tag, props = {}, ...children) => {
  const e = document.createElement(tag);
  Object.assign(e, props);
  e.append(...children);
  return e;
};

let files = [];        // File objects in the order chosen
let results = [];      // one per file of the last run
let cropImage = null;  // first frame of the first file, for dragging a crop box
let worker = null;
let pending = null;    // {resolve, reject} of the job in the worker
let canceled = false;
const urls = [];       // object URLs of the last run, revoked when the next starts

function getWorker() {
  if (!worker) {
    worker = new Worker('worker.js');
    worker.onmessage = (e) => {
      const p = pending;
      pending = null;
      if (!p) return;
      if (e.data.type === 'result') p.resolve(e.data);
      else p.reject(new Error(e.data.message));
    };
    worker.onerror = (e) => {
      e.preventDefault();
      const p = pending;
      pending = null;
      if (p) p.reject(new Error(e.message || 'the worker stopped'));
      if (worker) worker.terminate();
      worker = null;
    };
  }
  return worker;
}

function runInWorker(job) {
  return new Promise((resolve, reject) => {
    pending = { resolve, reject };
    const w = getWorker();
    w.postMessage(job, [job.bytes.buffer]);
  });
}

// The module offers no way to interrupt a run, so cancelling ends the worker; the next job
// starts a fresh one.
function cancel() {
  canceled = true;
  if (worker) worker.terminate();
  worker = null;
  const p = pending;
  pending = null;
  if (p) p.reject(Object.assign(new Error('canceled'), { canceled: true }));
}

function controlValues() {
  return {
    level: $('opt-level').value, keepEmpty: $('opt-keep-empty').checked,
    lossy: $('lossy').value,
    colors: $('colors').value, colorMethod: $('color-method').value, dither: $('dither').value,
    width: $('width').value, height: $('height').value, scale: $('scale').value,
    resizeMethod: $('resize-method').value,
    cropX: $('crop-x').value, cropY: $('crop-y').value, cropW: $('crop-w').value,
    cropH: $('crop-h').value,
    select: $('select').value, del: $('delete').value,
    delay: $('delay').value, loop: $('loop').value, loopCount: $('loop-count').value,
    transparent: $('transparent').value,
  };
}

function fromControls() {
  const { before, after } = controlArgs(controlValues());
  $('args-before').value = before.map(quoteArg).join(' ');
  $('args-after').value = after.map(quoteArg).join(' ');
  showCommand();
}

function typedArgs() {
  return { before: splitArgs($('args-before').value), after: splitArgs($('args-after').value) };
}

function showCommand() {
  const name = files.length ? files[0].name : 'input.gif';
  try {
    const { before, after } = typedArgs();
    $('command').textContent = commandLine(before, name, after, outputName(name));
  } catch (err) {
    $('command').textContent = `(${err.message})`;
  }
}

async function copyCommand() {
  try {
    typedArgs();
  } catch (err) {
    $('copy-status').textContent = `Nothing copied: ${err.message}.`;
    return;
  }
  const text = $('command').textContent;
  let ok = false;
  try {
    await navigator.clipboard.writeText(text);
    ok = true;
  } catch {
    const area = el('textarea', { value: text });
    document.body.append(area);
    area.select();
    ok = document.execCommand('copy');
    area.remove();
  }
  $('copy-status').textContent = ok ? 'Copied.' : 'Could not copy; select the command above.';
}

function chooseFiles(list) {
  files = [...list];
  $('status').textContent = files.length === 1 ? `1 file chosen.` : `${files.length} files chosen.`;
  showCommand();
  loadCropImage();
  if (files.length) run();
}

async function loadCropImage() {
  cropImage = null;
  $('crop-area').hidden = true;
  if (!files.length) return;
  try {
    cropImage = await createImageBitmap(files[0]);
  } catch {
    return; // not a picture the browser can read; the numbers still work
  }
  const c = $('crop-canvas');
  c.width = cropImage.width;
  c.height = cropImage.height;
  $('crop-area').hidden = false;
  drawCrop();
}

function cropBox() {
  const v = ['crop-x', 'crop-y', 'crop-w', 'crop-h'].map((id) => Number($(id).value));
  return ['crop-x', 'crop-y', 'crop-w', 'crop-h'].every((id) => $(id).value !== '') ? v : null;
}

function drawCrop() {
  if (!cropImage) return;
  const c = $('crop-canvas');
  const g = c.getContext('2d');
  g.drawImage(cropImage, 0, 0);
  const box = cropBox();
  if (!box) return;
  const [x, y, w, h] = box;
  g.fillStyle = 'rgba(0,0,0,0.45)';
  g.beginPath();
  g.rect(0, 0, c.width, c.height);
  g.rect(x, y, w, h);
  g.fill('evenodd');
  g.strokeStyle = '#ffd400';
  g.lineWidth = Math.max(1, c.width / 300);
  g.strokeRect(x + 0.5, y + 0.5, w - 1, h - 1);
}

function setupCropDrag() {
  const c = $('crop-canvas');
  let start = null;
  const at = (e) => {
    const r = c.getBoundingClientRect();
    const clamp = (v, max) => Math.min(max, Math.max(0, Math.round(v)));
    return [clamp((e.clientX - r.left) * c.width / r.width, c.width),
            clamp((e.clientY - r.top) * c.height / r.height, c.height)];
  };
  const setBox = (a, b) => {
    const [x0, x1] = [Math.min(a[0], b[0]), Math.max(a[0], b[0])];
    const [y0, y1] = [Math.min(a[1], b[1]), Math.max(a[1], b[1])];
    if (x1 - x0 < 1 || y1 - y0 < 1) return;
    $('crop-x').value = x0; $('crop-y').value = y0;
    $('crop-w').value = x1 - x0; $('crop-h').value = y1 - y0;
    fromControls();
    drawCrop();
  };
  c.addEventListener('pointerdown', (e) => { start = at(e); c.setPointerCapture(e.pointerId); });
  c.addEventListener('pointermove', (e) => { if (start) setBox(start, at(e)); });
  c.addEventListener('pointerup', (e) => { if (start) setBox(start, at(e)); start = null; });
  $('crop-clear').addEventListener('click', () => {
    for (const id of ['crop-x', 'crop-y', 'crop-w', 'crop-h']) $(id).value = '';
    fromControls();
    drawCrop();
  });
}

function setRunning(on) {
  $('run').disabled = on;
  $('cancel').disabled = !on;
  $('pick').disabled = on;
}

function objectUrl(bytes) {
  const u = URL.createObjectURL(new Blob([bytes], { type: 'image/gif' }));
  urls.push(u);
  return u;
}

async function run() {
  if (!files.length) {
    $('status').textContent = 'Choose or drop GIFs first.';
    return;
  }
  let args;
  try {
    args = typedArgs();
  } catch (err) {
    $('status').textContent = `Options: ${err.message}.`;
    return;
  }
  for (const u of urls.splice(0)) URL.revokeObjectURL(u);
  results = [];
  $('result-lines').replaceChildren();
  $('detail').hidden = true;
  canceled = false;
  setRunning(true);
  const progress = $('progress');
  progress.max = files.length;
  progress.value = 0;
  for (let i = 0; i < files.length && !canceled; i++) {
    const file = files[i];
    $('status').textContent = `Working on ${file.name} (${i + 1} of ${files.length})…`;
    // One file has no steps to count, so its bar only says that work goes on.
    if (files.length === 1) progress.removeAttribute('value');
    const line = el('li', { textContent: `${file.name}: working…` });
    $('result-lines').append(line);
    try {
      const inBytes = new Uint8Array(await file.arrayBuffer());
      const r = await runInWorker({
        type: 'job', name: file.name, bytes: inBytes.slice(), before: args.before,
        after: args.after, outName: outputName(file.name),
      });
      r.inName = file.name;
      r.inBytes = inBytes;
      results.push(r);
      fillLine(line, r);
      if (results.length === 1) showDetail(r);
    } catch (err) {
      line.textContent = err.canceled ? `${file.name}: canceled` : `${file.name}: failed: ${err.message}`;
      line.className = 'failed';
    }
    progress.value = i + 1;
  }
  setRunning(false);
  $('status').textContent = canceled ? 'Canceled.' : `Done: ${results.length} of ${files.length}.`;
}

function facts(bytes, p) {
  const frames = p && p.readable ? p.frames.length : 0;
  const secs = p && p.readable ? (p.duration_ms / 1000).toFixed(2) : '0';
  return { frames, secs, text: `${bytes.length} bytes, ${frames} frame${frames === 1 ? '' : 's'}, ${secs} s` };
}

function saving(inLen, outLen) {
  if (!inLen) return '';
  const pct = Math.round((1 - outLen / inLen) * 1000) / 10;
  return pct >= 0 ? `${pct}% smaller` : `${-pct}% larger`;
}

function firstLine(text) {
  return (text.trim().split('\n')[0] || '').trim();
}

// Reports (-I and the like) are written where the GIF would have gone.
const isGif = (bytes) => bytes.length >= 6 && String.fromCharCode(...bytes.subarray(0, 4)) === 'GIF8';
const decoder = new TextDecoder();

function fillLine(line, r) {
  line.replaceChildren();
  line.dataset.status = r.status;
  const out = r.outputs[0];
  if (out) {
    line.className = r.status === 0 ? 'saved' : 'failed';
    const sizes = isGif(out.bytes)
      ? el('span', {},
        `${r.inName}: ${r.inBytes.length} → `,
        el('span', { className: 'out-bytes', textContent: String(out.bytes.length) }),
        ` bytes (${saving(r.inBytes.length, out.bytes.length)})`)
      : el('span', {}, `${r.inName}: a report of ${out.bytes.length} bytes`);
    line.append(sizes);
    for (const o of r.outputs) {
      line.append(el('a', { href: objectUrl(o.bytes), download: o.name,
                            textContent: `Download ${o.name}` }));
    }
  } else {
    line.className = r.status === 0 ? '' : 'failed';
    line.append(`${r.inName}: ${r.status === 0 ? 'no output file' : 'failed'}`);
  }
  const msg = firstLine(r.stderr);
  if (msg) line.append(el('span', { className: 'line-message', textContent: ` — ${msg}` }));
  const show = el('button', { type: 'button', textContent: 'Show' });
  show.setAttribute('aria-label', `Show ${r.inName}`);
  show.addEventListener('click', () => showDetail(r));
  line.append(show);
}

function showDetail(r) {
  $('detail').hidden = false;
  const out = r.outputs[0] && isGif(r.outputs[0].bytes) ? r.outputs[0] : null;
  const report = r.outputs[0] && !out ? decoder.decode(r.outputs[0].bytes) : '';
  $('in-img').src = objectUrl(r.inBytes);
  $('in-facts').textContent = `${r.inName}, ${facts(r.inBytes, r.inProbe).text}`;
  if (out) {
    $('out-img').src = objectUrl(out.bytes);
    $('out-img').hidden = false;
    $('out-facts').textContent =
      `${out.name}, ${facts(out.bytes, r.outProbe).text}, ${saving(r.inBytes.length, out.bytes.length)}`;
  } else {
    $('out-img').removeAttribute('src');
    $('out-img').hidden = true;
    $('out-facts').textContent = report ? 'a report, shown under Messages' : 'none';
  }
  $('messages').textContent = [report, r.stdout, r.stderr].filter(Boolean).join('\n') ||
    (r.status === 0 ? 'No messages.' : '');
  const probe = out ? r.outProbe : null;
  showWarnings(probe);
  showStrip(probe, r.thumbs);
  showChart(probe);
}

function showWarnings(p) {
  const list = $('warnings');
  list.replaceChildren();
  const ws = p ? [...p.errors.map((m) => ({ message: m })), ...p.warnings] : [];
  if (!ws.length) list.append(el('li', { textContent: p ? 'None.' : 'No output to check.' }));
  for (const w of ws) {
    const where = w.frame === undefined || w.frame === null ? '' : `frame ${w.frame}: `;
    list.append(el('li', { textContent: where + w.message }));
  }
}

function showStrip(p, thumbs) {
  const strip = $('strip');
  strip.replaceChildren();
  const frames = p && p.readable ? p.frames : [];
  frames.slice(0, thumbs.length || frames.length).forEach((f, i) => {
    const thumb = thumbs[i];
    const item = el('li', {});
    if (thumb) item.append(el('img', { src: objectUrl(thumb), alt: `Frame ${i}` }));
    item.append(`#${i} · ${f.delay_cs / 100} s`);
    strip.append(item);
  });
  if (frames.length > thumbs.length && thumbs.length) {
    strip.append(el('li', { textContent: `${frames.length - thumbs.length} more frames` }));
  }
}

function showChart(p) {
  const chart = $('chart');
  chart.replaceChildren();
  const frames = p && p.readable ? p.frames : [];
  const max = Math.max(1, ...frames.map((f) => f.compressed_bytes));
  frames.forEach((f, i) => {
    const bar = el('div', { title: `frame ${i}: ${f.compressed_bytes} bytes` });
    bar.style.height = `${(100 * f.compressed_bytes) / max}%`;
    chart.append(bar);
  });
  chart.setAttribute('aria-label', frames.length
    ? `Compressed bytes per frame: ${frames.map((f) => f.compressed_bytes).join(', ')}`
    : 'No frames');
}

function setup() {
  const drop = $('drop');
  drop.addEventListener('click', () => $('pick').click());
  drop.addEventListener('keydown', (e) => {
    if (e.key === 'Enter' || e.key === ' ') { e.preventDefault(); $('pick').click(); }
  });
  drop.addEventListener('dragover', (e) => { e.preventDefault(); drop.classList.add('over'); });
  drop.addEventListener('dragleave', () => drop.classList.remove('over'));
  drop.addEventListener('drop', (e) => {
    e.preventDefault();
    drop.classList.remove('over');
    if (!$('run').disabled) chooseFiles(e.dataTransfer.files);
  });
  $('pick').addEventListener('change', (e) => chooseFiles(e.target.files));

  const form = $('controls');
  form.addEventListener('input', (e) => {
    if (e.target.id === 'args-before' || e.target.id === 'args-after') showCommand();
    else fromControls();
    if (e.target.id === 'lossy') $('lossy-value').textContent = e.target.value === '0' ? 'off' : e.target.value;
    if (e.target.id === 'loop') $('loop-count').disabled = e.target.value !== 'count';
    if (e.target.id.startsWith('crop-')) drawCrop();
  });
  form.addEventListener('submit', (e) => { e.preventDefault(); run(); });
  $('cancel').addEventListener('click', () => {
    cancel();
    $('status').textContent = 'Canceled.';
  });
  $('copy').addEventListener('click', copyCommand);
  setupCropDrag();
  fromControls();
}

setup();
