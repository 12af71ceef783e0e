// Type declarations of the vorlo package.
/// <reference types="node" />

/** A file path as node:fs takes it: a string, a Buffer (any bytes but NUL) or a file: URL. */
export type PathLike = string | Buffer | URL;

/** A job's state number: 0 pending, 2 running, 3 done, 4 cancelled, 5 failed. */
export type State = 0 | 2 | 3 | 4 | 5;

/** One progress report, given to `onProgress`. */
export interface Progress {
  /** The job's state number. */
  state: State;
  /** "decode" while the segment is read and filtered, "encode" while the GIF is written. */
  phase: 'decode' | 'encode';
  /** The library's own percentage: the share of the segment decoded, 0 to 100 (100 once done). */
  percent: number;
  /** Media time of the latest frame taken into the segment, from the start of the file, in ms. */
  processedMs: number;
  /** Length of the segment in ms. */
  totalMs: number;
  /** GIF frames written so far. */
  frames: number;
  /** Whole-job estimate, 0 to 100: never goes back, 100 only once done. */
  overall: number;
}

export interface ConvertOptions {
  /** Segment start in seconds (default 0). */
  start?: number;
  /** Segment end in seconds, exclusive (default: the end of the input); not with `duration`. */
  end?: number;
  /** Segment length in seconds; not with `end`. At most 60 s are converted. */
  duration?: number;
  /** GIF width in pixels, clamped to 64..1920 (default 480). The height keeps the picture's proportion. */
  width?: number;
  /** GIF frame rate, at most 30 (default 15). */
  fps?: number;
  /** Called with the progress a few times a second and once at the end; a throw cancels the job and rejects with that error. */
  onProgress?: (progress: Progress) => void;
  /**
   * Aborting cancels the job (or the wait for a slot), frees its slot,
   * leaves nothing at the output and rejects with an AbortError; an abort
   * that comes as the job ends done is too late (`abortTooLate`).
   */
  signal?: AbortSignal;
  /**
   * Wait for a free slot, after the conversions called before (default
   * true); false rejects with BusyError when no slot is free now.
   */
  wait?: boolean;
}

/** `outPath` is a Buffer for a Buffer output, else a string (a file: URL as its path). */
export interface ConvertResult<OutPath extends string | Buffer = string | Buffer> {
  /** The output path as given (a file: URL as its path). */
  outPath: OutPath;
  outSizeBytes: number;
  /** The GIF's own width and height in pixels. */
  width: number;
  height: number;
  fps: number;
  frames: number;
  /** Length of the converted segment in ms. */
  durationMs: number;
  /** Wall time of the conversion in ms. */
  elapsedMs: number;
  /** The signal aborted after the job had ended done: the GIF is kept. */
  abortTooLate: boolean;
}

export interface ProbeStream {
  index: number;
  /** "video", "audio", or "other" for every other kind of stream. */
  type: string;
  codec: string;
  /** 0 for streams without pictures. */
  width: number;
  height: number;
  /** Average frame rate, 0 when unknown. */
  fps: number;
}

export interface ProbeResult {
  durationMs: number;
  /** The container's names as FFmpeg gives them, e.g. "matroska,webm". */
  format: string;
  streams: ProbeStream[];
}

/** The library's version text, e.g. "1.0.0 (libavfilter 8.44.100)". */
export function version(): string;

/** Describes a media file; rejects with ProbeError when it cannot. */
export function probe(path: PathLike): Promise<ProbeResult>;

/**
 * Converts the segment of `input` into the GIF `output`, once one of the
 * two slots is free (calls wait in call order, unless `wait` is false).
 * Rejects with a start error subclass when the library refuses the request
 * (BusyError when no slot is free and `wait` is false), JobFailedError when
 * the conversion fails, AbortError when `signal` aborts it, and TypeError
 * for an argument of the wrong type or an unknown option.
 */
export function convert<Output extends PathLike>(
  input: PathLike,
  output: Output,
  options?: ConvertOptions,
): Promise<ConvertResult<Output extends Buffer ? Buffer : string>>;

/** The path (or, for the system's search, the name) the library was loaded by. */
export const libraryPath: string;
/** Share of a job the whole-job estimate gives the decode phase. */
export const DECODE_SHARE: number;
/** Conversions that may run at once. */
export const MAX_JOBS: 2;

/** Details of an error whose cause is a file, as node:fs gives them. */
export interface ErrorDetails {
  code?: string;
  errno?: number;
  syscall?: string;
  path?: string | Buffer;
}

/**
 * Base class of the library's errors. `code` is the system's name of the
 * cause where a file is the cause ('ENOENT', 'EACCES', ...; then `errno`,
 * `syscall` and `path` are set as node:fs sets them), else 'VORLO_' and the
 * cause ('VORLO_BUSY', 'VORLO_START_PAST_END', ...).
 */
export class VorloError extends Error {
  constructor(message: string, details?: ErrorDetails);
  readonly code: string;
  /** Negative, as in node:fs errors; only where a file is the cause. */
  readonly errno?: number;
  readonly syscall?: string;
  readonly path?: string | Buffer;
  /** The code of an instance whose cause is not narrowed down further. */
  static readonly code: string;
}
/** The request was refused: a path, the start or the segment (vorlo_start() -1). */
export class BadArgumentsError extends VorloError {
  constructor(message?: string, details?: ErrorDetails);
  static readonly code: 'VORLO_BAD_ARGUMENTS';
  static readonly result: -1;
}
/** No slot is free and `wait` was false, or the slots stayed held by another user of the library (-2). */
export class BusyError extends VorloError {
  constructor(message?: string, details?: ErrorDetails);
  static readonly code: 'VORLO_BUSY';
  static readonly result: -2;
}
/** The input cannot be opened or read as media (-3); `code` is the system's where it refused the file. */
export class CannotOpenInputError extends VorloError {
  constructor(message?: string, details?: ErrorDetails);
  static readonly code: 'VORLO_CANNOT_OPEN_INPUT';
  static readonly result: -3;
}
/** The library could not start a worker thread (-4). */
export class ThreadError extends VorloError {
  constructor(message?: string, details?: ErrorDetails);
  static readonly code: 'VORLO_NO_THREAD';
  static readonly result: -4;
}
/** The input has no video stream (-5). */
export class NoVideoStreamError extends VorloError {
  constructor(message?: string, details?: ErrorDetails);
  static readonly code: 'VORLO_NO_VIDEO';
  static readonly result: -5;
}
/** A job in the other slot is still writing the same output file (-6). */
export class OutputBusyError extends VorloError {
  constructor(message?: string, details?: ErrorDetails);
  static readonly code: 'VORLO_OUTPUT_BUSY';
  static readonly result: -6;
}
/** The conversion stopped on an error; `code` is the system's where the output could not be written. */
export class JobFailedError extends VorloError {
  constructor(reason: string, details?: ErrorDetails);
  static readonly code: 'VORLO_JOB_FAILED';
  /** The library's phrase, e.g. "no frames in segment". */
  readonly reason: string;
}
/** The library cancelled the conversion without the caller's signal. */
export class CancelledError extends VorloError {
  constructor(message?: string);
  static readonly code: 'VORLO_CANCELLED';
}
/** The file could not be described. */
export class ProbeError extends VorloError {
  constructor(reason: string, details?: ErrorDetails);
  static readonly code: 'VORLO_PROBE_FAILED';
  /** The library's text: "empty path", "open: <reason>" or "no stream info". */
  readonly reason: string;
}
/** An aborted conversion, as Node's own APIs report one. */
export class AbortError extends Error {
  constructor(message?: string, options?: { cause?: unknown });
  readonly name: 'AbortError';
  readonly code: 'ABORT_ERR';
}
