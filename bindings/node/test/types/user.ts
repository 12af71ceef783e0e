// A small program as a user of the package writes it, checked with
// `tsc --strict` against index.d.ts. The lines marked @ts-expect-error must
// stay errors: a declaration that lets them through is too loose.
import * as vorlo from '../../index';

async function main(): Promise<void> {
  const controller = new AbortController();
  const info: vorlo.ProbeResult = await vorlo.probe(new URL('file:///tmp/talk.mkv'));
  const video = info.streams.find((s) => s.type === 'video');
  const width: number = video ? Math.min(video.width, 320) : 320;
  try {
    const gif = await vorlo.convert('talk.mkv', Buffer.from('clip.gif'), {
      start: 1.5,
      duration: 2,
      width,
      fps: 12,
      wait: false,
      signal: controller.signal,
      onProgress: (p: vorlo.Progress) => {
        const phase: 'decode' | 'encode' = p.phase;
        console.log(phase, p.overall.toFixed(1));
      },
    });
    const late: boolean = gif.abortTooLate;
    const size: number = gif.outSizeBytes;
    const bytes: Buffer = gif.outPath;
    console.log(late, size, bytes);
  } catch (error) {
    if (error instanceof vorlo.CannotOpenInputError && error.code === 'ENOENT') {
      const errno: number | undefined = error.errno;
      console.log('no such input', error.path, errno);
    } else if (error instanceof vorlo.BusyError) {
      const code: string = error.code;
      console.log(code === vorlo.BusyError.code);
    } else if (error instanceof vorlo.JobFailedError) {
      console.log(error.reason);
    } else if (error instanceof vorlo.AbortError) {
      const code: 'ABORT_ERR' = error.code;
      console.log(code);
    }
  }
  const jobs: Promise<vorlo.ConvertResult<string>>[] = [0, 1, 2, 3, 4].map((i) =>
    vorlo.convert('talk.mkv', `clip-${i}.gif`, { end: 1 }),
  );
  const [first] = await Promise.all(jobs);
  const out: string = first.outPath;
  const fromUrl: string = (await vorlo.convert('a.mkv', new URL('file:///tmp/a.gif'))).outPath;
  console.log(out, fromUrl);
  // @ts-expect-error a string output gives a string back, not a Buffer
  const notBytes: Buffer = (await vorlo.convert('a.mkv', 'a.gif')).outPath;
  console.log(notBytes);
  try {
    await vorlo.convert('a.mkv', 'a.gif');
  } catch (error) {
    if (error instanceof vorlo.OutputBusyError) {
      const result: -6 = vorlo.OutputBusyError.result;
      console.log(result, error.code);
    }
  }
  const most: 2 = vorlo.MAX_JOBS;
  console.log(vorlo.version(), most);

  // @ts-expect-error a misspelt option is refused
  await vorlo.convert('a.mkv', 'a.gif', { widht: 320 });
  // @ts-expect-error seconds are numbers
  await vorlo.convert('a.mkv', 'a.gif', { start: '1' });
  // @ts-expect-error wait is a boolean
  await vorlo.convert('a.mkv', 'a.gif', { wait: 'yes' });
  // @ts-expect-error codes are strings
  const numeric: number = new vorlo.VorloError('x').code;
  console.log(numeric);
}

main().catch(() => process.exit(1));
