'use strict';
// The package's commands: the WebAssembly program on the real file system, with the command
// line, environment, standard streams and exit status of the Node process.
const fs = require('fs');
const path = require('path');
const tty = require('tty');

const wasmDir = path.join(__dirname, '..', 'wasm');
// Variables the runtime sets by itself; the process's own environment replaces them.
const runtimeDefaults = ['USER', 'LOGNAME', 'PATH', 'PWD', 'HOME', 'LANG', '_'];

// The runtime gives the program a terminal on all three standard streams. Where the process
// has a pipe or a file instead, the program gets that descriptor itself: it then writes bytes,
// not lines of text, and sees that it is not talking to a terminal (so that GIF data may go to
// standard output, as with the native program).
function useRealStandardStreams(FS) {
  const names = ['/dev/stdin', '/dev/stdout', '/dev/stderr'];
  // The runtime closes every stream when the program exits; the process's own descriptors
  // must stay open for whatever runs next in it.
  const close = FS.close;
  FS.close = (stream) => (stream.fd < 3 && stream.nfd === stream.fd ? FS.closeStream(stream.fd) : close(stream));
  for (let fd = 0; fd < 3; ++fd) {
    if (tty.isatty(fd)) continue;
    let mode = 0o10600;
    try {
      mode = fs.fstatSync(fd).mode;
    } catch (e) {
      continue;  // closed: leave the runtime's stream
    }
    FS.streams[fd] = {
      fd, nfd: fd, position: 0, path: names[fd], flags: fd === 0 ? 0 : 1, seekable: false,
      node: { id: -1 - fd, mode, path: names[fd] },
    };
  }
}

const programs = new Map();  // name -> { factory, wasmModule }, compiled once per process

function program(name) {
  if (!programs.has(name)) {
    programs.set(name, {
      factory: require(path.join(wasmDir, `${name}-node.js`)),
      wasmModule: new WebAssembly.Module(fs.readFileSync(path.join(wasmDir, `${name}.wasm`))),
    });
  }
  return programs.get(name);
}

// Runs the program once, in a fresh instance, on the real files and standard streams;
// resolves to its exit status.
async function runOnFiles(name, args, env = process.env) {
  const { factory, wasmModule } = program(name);
  const m = await factory({
    thisProgram: name,
    noInitialRun: true,
    instantiateWasm(imports, receive) {
      const instance = new WebAssembly.Instance(wasmModule, imports);
      receive(instance, wasmModule);
      return instance.exports;
    },
    preRun: [
      (mod) => {
        if (!mod.ENV) return;
        for (const variable of runtimeDefaults) mod.ENV[variable] = undefined;
        Object.assign(mod.ENV, env);
      },
    ],
    // The program's exit() ends its run; callMain then returns the status.
    quit(code, toThrow) {
      throw toThrow;
    },
  });
  useRealStandardStreams(m.FS);
  useRealPermissions(m.FS);
  return m.callMain(args);
}

// The runtime judges access by mode bits alone; the system also knows who is asking (root may
// replace a read-only file, as the native program does).
function useRealPermissions(FS) {
  const modeBits = FS.nodePermissions;
  FS.nodePermissions = (node, perms) => {
    if (!node.path) return modeBits(node, perms);
    const mode = (perms.includes('r') ? fs.constants.R_OK : 0) | (perms.includes('w') ? fs.constants.W_OK : 0) |
      (perms.includes('x') ? fs.constants.X_OK : 0);
    try {
      fs.accessSync(node.path, mode);
      return 0;
    } catch (e) {
      return modeBits(node, perms) || 2;  // EACCES in the runtime's numbering
    }
  };
}

function main(name) {
  runOnFiles(name, process.argv.slice(2)).then((status) => {
    process.exitCode = status;
  });
}

module.exports = { main, runOnFiles };
