// Runs tessark jobs off the page's thread: one job at a time, each a fresh run of the module.
importScripts('tessark.js', 'tessark-probe.js', 'tessark-api.js');
const { run, probe } = self.tessark;

const THUMBS = 60;       // frames shown in the strip; more would cost a run per frame's pixels
const THUMB_SIZE = '96x96';

// Names that the program would take for an option or a frame selection are run under a plain
// name; the messages then still name a file the user recognises.
function safeName(name, fallback) {
  return /^[^-#/][^/]*$/.test(name) ? name : fallback;
}

async function probeOf(bytes) {
  try {
    return await probe(bytes);
  } catch {
    return null;
  }
}

// Full frames, small, from the output itself: the program unoptimizes and explodes them.
async function thumbnails(name, bytes, count) {
  if (!count) return [];
  const n = Math.min(count, THUMBS);
  const r = await run(['--explode', '-w', '-U', '--resize-fit', THUMB_SIZE, name, `#0-${n - 1}`,
                       '-o', 'thumb.gif'], { [name]: bytes });
  const names = Object.keys(r.files).filter((f) => f.startsWith('thumb.gif.')).sort();
  return names.map((f) => r.files[f]);
}

async function job({ name, bytes, before, after, outName }) {
  const inName = safeName(name, 'input.gif');
  let outFile = safeName(outName, 'output.gif');
  if (outFile === inName) outFile = 'output.gif';
  const r = await run([...before, inName, ...after, '-o', outFile], { [inName]: bytes });
  // Whatever the job wrote is its output: -o's file, or the files of --explode and the like.
  const outputs = Object.entries(r.files)
    .filter(([f]) => f !== inName)
    .sort(([a], [b]) => (a === outFile ? -1 : b === outFile ? 1 : a < b ? -1 : a > b ? 1 : 0))
    .map(([f, data]) => ({
      name: f.startsWith(outFile) ? outName + f.slice(outFile.length) : f, bytes: data }));
  const inProbe = await probeOf(bytes);
  const main = outputs[0];
  const outProbe = main ? await probeOf(main.bytes) : null;
  const frames = outProbe && outProbe.readable ? outProbe.frames.length : 0;
  const thumbs = main ? await thumbnails(outFile, main.bytes, frames) : [];
  return { type: 'result', status: r.status, stdout: r.stdout, stderr: r.stderr, outputs,
           inProbe, outProbe, thumbs };
}

self.onmessage = async (e) => {
  try {
    const result = await job(e.data);
    const transfer = [...result.outputs.map((o) => o.bytes.buffer),
                      ...result.thumbs.map((t) => t.buffer)];
    self.postMessage(result, [...new Set(transfer)]);
  } catch (err) {
    self.postMessage({ type: 'error', message: String(err && err.message ? err.message : err) });
  }
};
