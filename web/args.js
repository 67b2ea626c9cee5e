// Command-line text <-> argument lists, shared by the page and its test.

// Splits like a POSIX shell without expansion: quotes and backslashes only, so that what the
// user pastes from a terminal means the same here.
export function splitArgs(text) {
  const args = [];
  let cur = '';
  let inWord = false;
  let quote = '';
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (quote === "'") {
      if (c === "'") quote = ''; else cur += c;
    } else if (quote === '"') {
      if (c === '"') quote = '';
      else if (c === '\\' && i + 1 < text.length && '"\\$`'.includes(text[i + 1])) cur += text[++i];
      else cur += c;
    } else if (c === "'" || c === '"') {
      quote = c; inWord = true;
    } else if (c === '\\' && i + 1 < text.length) {
      cur += text[++i]; inWord = true;
    } else if (/\s/.test(c)) {
      if (inWord) args.push(cur);
      cur = ''; inWord = false;
    } else {
      cur += c; inWord = true;
    }
  }
  if (quote) throw new Error(`unterminated ${quote} quote`);
  if (inWord) args.push(cur);
  return args;
}

export function quoteArg(arg) {
  if (arg !== '' && /^[A-Za-z0-9_.,:=+%@\/-]+$/.test(arg)) return arg;
  return "'" + arg.replace(/'/g, "'\\''") + "'";
}

// A file name as an argument: one starting with "-" would be read as an option.
export function fileArg(name) {
  return quoteArg(name.startsWith('-') ? './' + name : name);
}

export function commandLine(before, inputName, after, outputName) {
  return ['tessark', ...before.map(quoteArg), fileArg(inputName), ...after.map(quoteArg),
          '-o', fileArg(outputName)].join(' ');
}

export function outputName(inputName) {
  const stem = inputName.replace(/\.gif$/i, '');
  return `${stem || 'output'}-tessark.gif`;
}

// "0 2-4, -1" -> ["#0", "#2-4", "#-1"]
function frameArgs(text) {
  return text.split(/[\s,]+/).filter(Boolean).map((t) => (t.startsWith('#') ? t : '#' + t));
}

function num(v) {
  return v === undefined || v === null || String(v).trim() === '' ? null : String(v).trim();
}

// The controls' values as the options that go before the input and the frame arguments that go
// after it.
export function controlArgs(c) {
  const before = [];
  if (num(c.level)) before.push(`-O${c.level}`);
  if (c.keepEmpty) before.push('--optimize=keep-empty');
  if (Number(c.lossy) > 0) before.push(`--lossy=${c.lossy}`);
  if (num(c.colors)) before.push('--colors', num(c.colors));
  if (c.colorMethod) before.push('--color-method', c.colorMethod);
  if (c.dither === 'default') before.push('--dither');
  else if (c.dither) before.push(`--dither=${c.dither}`);
  const w = num(c.width), h = num(c.height);
  if (w && h) before.push('--resize', `${w}x${h}`);
  else if (w) before.push('--resize-width', w);
  else if (h) before.push('--resize-height', h);
  if (num(c.scale)) before.push('--scale', num(c.scale));
  if (c.resizeMethod) before.push('--resize-method', c.resizeMethod);
  if ([c.cropX, c.cropY, c.cropW, c.cropH].every(num)) {
    before.push('--crop', `${num(c.cropX)},${num(c.cropY)}+${num(c.cropW)}x${num(c.cropH)}`);
  }
  if (num(c.delay)) before.push('--delay', num(c.delay));
  if (c.loop === 'forever') before.push('--loopcount=forever');
  else if (c.loop === 'none') before.push('--no-loopcount');
  else if (c.loop === 'count' && num(c.loopCount)) before.push(`--loopcount=${num(c.loopCount)}`);
  if (num(c.transparent)) before.push('--transparent', num(c.transparent));
  const after = [...frameArgs(c.select || '')];
  const del = frameArgs(c.del || '');
  if (del.length) after.push('--delete', ...del);
  return { before, after };
}
