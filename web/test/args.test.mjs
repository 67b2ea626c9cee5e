import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { commandLine, controlArgs, outputName, quoteArg, splitArgs } from '../args.js';

describe('command-line text', () => {
  it('splits as a shell does, without expansion', () => {
    const cases = [
      ['-O3  --lossy=80', ['-O3', '--lossy=80']],
      ["--transparent '#ff8000' '#0-3'", ['--transparent', '#ff8000', '#0-3']],
      ['-c "a \\"b\\" c" -n it\\\'s', ['-c', 'a "b" c', '-n', "it's"]],
      ["-c ''", ['-c', '']],
      ["'a'b\"c\"", ['abc']],
      ['', []],
    ];
    for (const [text, want] of cases) assert.deepEqual(splitArgs(text), want, text);
    assert.throws(() => splitArgs("-c 'open"), /unterminated/);
  });

  it('quotes every argument so that splitting gives it back', () => {
    for (const arg of ['#0', "it's", 'a b', '', '$HOME', '*.gif', '-O3', '--crop=1,2+3x4']) {
      assert.deepEqual(splitArgs(quoteArg(arg)), [arg], arg);
    }
  });

  it('writes a file name starting with - so that it is not an option', () => {
    const words = splitArgs(commandLine(['-O3'], '-x.gif', [], outputName('-x.gif')));
    assert.deepEqual(words, ['tessark', '-O3', './-x.gif', '-o', './-x-tessark.gif']);
  });
});

describe('controls to options', () => {
  const cases = [
    [{ level: '3', keepEmpty: true }, ['-O3', '--optimize=keep-empty'], []],
    [{ level: '', lossy: '0', colors: '64', dither: 'default' }, ['--colors', '64', '--dither'], []],
    [{ colors: '16', colorMethod: 'median-cut', dither: 'ordered' },
     ['--colors', '16', '--color-method', 'median-cut', '--dither=ordered'], []],
    [{ width: '320', height: '' }, ['--resize-width', '320'], []],
    [{ width: '', height: '200' }, ['--resize-height', '200'], []],
    [{ width: '320', height: '200', resizeMethod: 'box' },
     ['--resize', '320x200', '--resize-method', 'box'], []],
    [{ cropX: '0', cropY: '4', cropW: '10', cropH: '20' }, ['--crop', '0,4+10x20'], []],
    [{ cropX: '0', cropY: '4', cropW: '', cropH: '20' }, [], []],
    [{ loop: 'count', loopCount: '3' }, ['--loopcount=3'], []],
    [{ loop: 'none' }, ['--no-loopcount'], []],
    [{ delay: '0', transparent: 'white' }, ['--delay', '0', '--transparent', 'white'], []],
    [{ select: '0 2-4, -1', del: '#1' }, [], ['#0', '#2-4', '#-1', '--delete', '#1']],
  ];
  it('gives the options the program expects', () => {
    for (const [controls, before, after] of cases) {
      assert.deepEqual(controlArgs(controls), { before, after }, JSON.stringify(controls));
    }
  });
});
