/** Bytes of a file: what the API accepts for input files and standard input. */
export type Bytes = Uint8Array | ArrayBuffer | ArrayBufferView | string;

/** Files by name; a relative name lives in the job's working folder. */
export type Files = Record<string, Bytes> | Map<string, Bytes>;

export interface RunOptions {
  /** Standard input, for "-" or a command line without input files. */
  stdin?: Bytes;
  /** Environment variables; `undefined` removes one. The program reads LANG. */
  env?: Record<string, string | undefined>;
}

export interface RunResult {
  /** The exit status: 0 when no error was counted. */
  status: number;
  /** Standard output as UTF-8 text. */
  stdout: string;
  /** Standard error as UTF-8 text: the program's messages. */
  stderr: string;
  /** Standard output's bytes (a GIF written to "-" or with no output named). */
  stdoutBytes: Uint8Array;
  /** Files the job created or changed, by the names the command line gave them. */
  files: Record<string, Uint8Array>;
}

/** Runs tessark with a command line, on in-memory files; each call starts fresh. */
export function run(args: string[], files?: Files, options?: RunOptions): Promise<RunResult>;

/** Runs tessark-probe with a command line, on in-memory files. */
export function runProbe(args: string[], files?: Files, options?: RunOptions): Promise<RunResult>;

export interface OptimizeOptions {
  /** -O level (1 to 3); true means 1. */
  level?: number | boolean;
  /** Keep frames that change nothing. */
  keepEmpty?: boolean;
  /** --lossy amount; true means the program's default. */
  lossy?: number | boolean;
  /** --colors count. */
  colors?: number;
  /** --color-method: "diversity", "blend-diversity" or "median-cut". */
  colorMethod?: string;
  /** --dither: true for the default method, or a method name such as "ordered". */
  dither?: boolean | string;
  /** --gamma: "srgb" or a number. */
  gamma?: string | number;
  /** --crop rectangle, such as "10,10+50x50". */
  crop?: string;
  /** Output width and/or height in pixels. */
  width?: number;
  height?: number;
  /** --scale factor, such as 0.5 or "2x3". */
  scale?: number | string;
  /** --resize-method: "sample", "mix", "box", "catrom", "mitchell", "lanczos2", "lanczos3". */
  resizeMethod?: string;
  /** --resize-colors count. */
  resizeColors?: number;
  unoptimize?: boolean;
  interlace?: boolean;
  /** --loopcount: a count, or "forever". */
  loopcount?: number | string;
  /** --delay in hundredths of a second. */
  delay?: number;
  /** Further command-line options, placed before the input. */
  args?: string[];
  env?: Record<string, string | undefined>;
}

/** The command-line options optimize() uses, so that a job can be repeated with the program. */
export function optimizeArgs(options?: OptimizeOptions): string[];

/** One GIF in, one GIF out; rejects with a TessarkError when the program reports an error. */
export function optimize(bytes: Bytes, options?: OptimizeOptions): Promise<Uint8Array>;

/** The probe's JSON description of one GIF. */
export function probe(bytes: Bytes, options?: { name?: string }): Promise<Record<string, unknown>>;

/** A job that failed; `result` holds its status, messages and any files it wrote. */
export class TessarkError extends Error {
  result: RunResult;
}
