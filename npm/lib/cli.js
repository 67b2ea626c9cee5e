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

function main(program) {
  const factory = require(path.join(wasmDir, `${program}-node.js`));
  const wasmModule = new WebAssembly.Module(fs.readFileSync(path.join(wasmDir, `${program}.wasm`)));
  factory({
    thisProgram: program,
    noInitialRun: true,
    instantiateWasm(imports, receive) {
      const instance = new WebAssembly.Instance(wasmModule, imports);
      receive(instance, wasmModule);
      return instance.exports;
    },
    preRun: [
      (m) => {
        if (!m.ENV) return;
        for (const name of runtimeDefaults) m.ENV[name] = undefined;
        Object.assign(m.ENV, process.env);
      },
    ],
    quit(code, toThrow) {
      process.exitCode = code;
      throw toThrow;
    },
  }).then((m) => {
    useRealStandardStreams(m.FS);
    process.exitCode = m.callMain(process.argv.slice(2));
  });
}

module.exports = { main };
