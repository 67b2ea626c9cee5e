// The JavaScript API of tessark's WebAssembly build, for Node (require) and for browsers and
// workers (a classic script that defines `self.tessark`; the generated tessark.js and
// tessark-probe.js must be loaded before it).
//
// Every call runs the program in a fresh instance of its compiled module: the program keeps
// process-lifetime state, so an instance is never reused for a second job.
(function (root, make) {
  if (typeof module === 'object' && module.exports) {
    const path = require('path');
    const fs = require('fs');
    const wasmDir = path.join(__dirname, '..', 'wasm');
    module.exports = make({
      tessark: require(path.join(wasmDir, 'tessark.js')),
      probe: require(path.join(wasmDir, 'tessark-probe.js')),
      loadWasm: (name) => Promise.resolve(fs.readFileSync(path.join(wasmDir, name))),
    });
  } else {
    // The .wasm files are fetched from `self.tessarkWasmBase` when set, else from where this
    // script was loaded (a worker's importScripts gives no script URL: the worker's own).
    const base = new URL(root.tessarkWasmBase || (typeof document === 'object' && document.currentScript &&
      document.currentScript.src) || root.location.href, root.location.href).href;
    root.tessark = make({
      tessark: root.createTessark,
      probe: root.createTessarkProbe,
      loadWasm: (name) => fetch(new URL(name, base).href).then((r) => {
        if (!r.ok) throw new Error(`cannot load ${name}: HTTP ${r.status}`);
        return r.arrayBuffer();
      }),
    });
  }
})(typeof self !== 'undefined' ? self : this, function (env) {
  'use strict';

  const WORK_DIR = '/work';
  const programs = {
    tessark: { factory: env.tessark, wasm: 'tessark.wasm', name: 'tessark' },
    'tessark-probe': { factory: env.probe, wasm: 'tessark-probe.wasm', name: 'tessark-probe' },
  };
  const compiled = new Map(); // program -> Promise<WebAssembly.Module>
  const decoder = new TextDecoder();

  // A job that fails: `result` is what the run returned, with the program's messages.
  class TessarkError extends Error {
    constructor(result) {
      super(result.stderr.trim() || `tessark exited with status ${result.status}`);
      this.name = 'TessarkError';
      this.result = result;
    }
  }

  function compiledModule(program) {
    if (!compiled.has(program)) {
      const p = programs[program];
      const promise = env.loadWasm(p.wasm).then((bytes) => WebAssembly.compile(bytes));
      promise.catch(() => compiled.delete(program));
      compiled.set(program, promise);
    }
    return compiled.get(program);
  }

  function toBytes(value, name) {
    if (value instanceof Uint8Array) return value;
    if (value instanceof ArrayBuffer) return new Uint8Array(value);
    if (ArrayBuffer.isView(value)) return new Uint8Array(value.buffer, value.byteOffset, value.byteLength);
    if (typeof value === 'string') return new TextEncoder().encode(value);
    throw new TypeError(`file ${name}: expected bytes (Uint8Array or ArrayBuffer)`);
  }

  function entries(files) {
    if (!files) return [];
    return files instanceof Map ? Array.from(files.entries()) : Object.entries(files);
  }

  // Grows as the program writes; standard output may hold a whole GIF.
  function byteSink() {
    let buf = new Uint8Array(1024);
    let len = 0;
    return {
      put(byte) {
        if (byte === null || byte === undefined) return;
        if (len === buf.length) {
          const bigger = new Uint8Array(buf.length * 2);
          bigger.set(buf);
          buf = bigger;
        }
        buf[len++] = byte;
      },
      bytes: () => buf.slice(0, len),
    };
  }

  function byteSource(bytes) {
    let pos = 0;
    return () => (pos < bytes.length ? bytes[pos++] : null);
  }

  function absolute(name) {
    return name.startsWith('/') ? name : `${WORK_DIR}/${name}`;
  }

  // Checked before a module exists: an error inside the runtime's start-up would escape.
  function inputList(files) {
    return entries(files).map(([name, value]) => [absolute(String(name)), toBytes(value, name)]);
  }

  function writeInputs(FS, inputs) {
    FS.mkdirTree(WORK_DIR);
    FS.chdir(WORK_DIR);
    const before = new Map();
    for (const [full, bytes] of inputs) {
      const slash = full.lastIndexOf('/');
      if (slash > 0) FS.mkdirTree(full.slice(0, slash));
      FS.writeFile(full, bytes);
      before.set(full, bytes);
    }
    return before;
  }

  function sameBytes(a, b) {
    if (a.length !== b.length) return false;
    for (let i = 0; i < a.length; ++i) if (a[i] !== b[i]) return false;
    return true;
  }

  // Files the job created or changed, named as the caller named them: relative to the working
  // folder when inside it, else by their absolute path.
  function collectOutputs(FS, before) {
    const out = {};
    const walk = (dir) => {
      for (const entry of FS.readdir(dir)) {
        if (entry === '.' || entry === '..') continue;
        const full = dir === '/' ? `/${entry}` : `${dir}/${entry}`;
        if (full === '/dev' || full === '/proc') continue;
        const stat = FS.lstat(full);
        if (FS.isDir(stat.mode)) {
          walk(full);
        } else if (FS.isFile(stat.mode)) {
          const bytes = FS.readFile(full);
          const old = before.get(full);
          if (old && sameBytes(old, bytes)) continue;
          const name = full.startsWith(`${WORK_DIR}/`) ? full.slice(WORK_DIR.length + 1) : full;
          out[name] = bytes;
        }
      }
    };
    walk('/');
    return out;
  }

  // Runs one program on in-memory files. `options.stdin` gives standard input's bytes;
  // `options.env` sets environment variables (the program reads LANG for its quotation marks).
  async function runProgram(program, args, files, options = {}) {
    if (!Array.isArray(args) || !args.every((a) => typeof a === 'string'))
      throw new TypeError('args must be an array of strings');
    const p = programs[program];
    const inputs = inputList(files);
    const wasmModule = await compiledModule(program);
    const stdout = byteSink();
    const stderr = byteSink();
    const stdin = byteSource(options.stdin ? toBytes(options.stdin, '<stdin>') : new Uint8Array(0));
    let before = new Map();
    let status = 0;
    const mod = await p.factory({
      thisProgram: p.name,
      noInitialRun: true,
      stdin,
      stdout: stdout.put,
      stderr: stderr.put,
      print: () => {},
      printErr: () => {},
      instantiateWasm(imports, receive) {
        WebAssembly.instantiate(wasmModule, imports).then((instance) => receive(instance, wasmModule));
        return {};
      },
      preRun: [
        (m) => {
          if (options.env && m.ENV) for (const [k, v] of Object.entries(options.env)) {
            // undefined removes a variable the runtime would otherwise set
            m.ENV[k] = v === undefined || v === null ? undefined : String(v);
          }
          before = writeInputs(m.FS, inputs);
        },
      ],
      onExit: (code) => { status = code; },
      // The program's exit() ends the job, not the page or the Node process.
      quit: (code, toThrow) => { status = code; throw toThrow; },
    });
    try {
      const ret = mod.callMain(args);
      if (typeof ret === 'number') status = ret;
    } catch (e) {
      throw new Error(`${p.name} stopped abnormally: ${e && e.message ? e.message : e}`);
    }
    const outBytes = stdout.bytes();
    return {
      status,
      stdout: decoder.decode(outBytes),
      stderr: decoder.decode(stderr.bytes()),
      stdoutBytes: outBytes,
      files: collectOutputs(mod.FS, before),
    };
  }

  function run(args, files, options) {
    return runProgram('tessark', args, files, options);
  }

  function pushValue(args, option, value) {
    if (value === undefined || value === null || value === false) return;
    args.push(value === true ? option : `${option}=${value}`);
  }

  // The command line for optimize(): options in the order the program applies them.
  function optimizeArgs(options = {}) {
    const o = options;
    const args = [];
    if (o.level !== undefined && o.level !== null && o.level !== false)
      args.push(`-O${o.level === true ? 1 : o.level}`);
    if (o.keepEmpty) args.push('--optimize=keep-empty');
    pushValue(args, '--lossy', o.lossy);
    pushValue(args, '--colors', o.colors);
    pushValue(args, '--color-method', o.colorMethod);
    pushValue(args, '--dither', o.dither);
    pushValue(args, '--gamma', o.gamma);
    if (o.crop) args.push(`--crop=${o.crop}`);
    if (o.width && o.height) args.push(`--resize=${o.width}x${o.height}`);
    else if (o.width) args.push(`--resize-width=${o.width}`);
    else if (o.height) args.push(`--resize-height=${o.height}`);
    pushValue(args, '--scale', o.scale);
    pushValue(args, '--resize-method', o.resizeMethod);
    pushValue(args, '--resize-colors', o.resizeColors);
    if (o.unoptimize) args.push('--unoptimize');
    if (o.interlace !== undefined) args.push(o.interlace ? '--interlace' : '--no-interlace');
    pushValue(args, '--loopcount', o.loopcount);
    pushValue(args, '--delay', o.delay);
    if (o.args) args.push(...o.args);
    return args;
  }

  // One GIF in, one GIF out; rejects with a TessarkError when the program reports an error.
  async function optimize(bytes, options = {}) {
    const args = [...optimizeArgs(options), 'input.gif', '-o', 'output.gif'];
    const result = await run(args, { 'input.gif': bytes }, { env: options.env });
    if (result.status !== 0 || !result.files['output.gif']) throw new TessarkError(result);
    return result.files['output.gif'];
  }

  function runProbe(args, files, options) {
    return runProgram('tessark-probe', args, files, options);
  }

  // The probe's JSON object for one GIF; `options.name` is the file name it reports.
  async function probe(bytes, options = {}) {
    const name = options.name || 'input.gif';
    const result = await runProbe([name], { [name]: bytes });
    const line = result.stdout.trim();
    if (!line) throw new TessarkError(result);
    return JSON.parse(line);
  }

  return { run, runProbe, optimize, optimizeArgs, probe, TessarkError };
});
