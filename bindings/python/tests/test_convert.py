"""vorlo.convert(): the GIF it writes, its progress reports and its errors."""

from __future__ import annotations

import asyncio
import errno
import math
import os
import pickle
import shutil
import signal
import subprocess
import sys
import time
import unittest
from typing import Any, Callable, Dict, List, Optional

import vorlo
from vorlo import _jobs

from support import (
    AUDIO_ONLY,
    LONG_VIDEO,
    NOT_MEDIA,
    SHORT_VIDEO,
    VIDEO_ENDS_EARLY,
    VIDEO_ENDS_EARLY_SILENT_SEGMENT,
    fixture,
    gif_screen,
    loadable_by_anyone,
    scratch_dir,
    video_size,
)

INT32_MAX = 2**31 - 1
INT64_MAX = 2**63 - 1


def assert_slots_free(case: unittest.TestCase) -> None:
    """Both slots can be taken, so no earlier job kept one."""
    directory = scratch_dir(case)
    source = fixture(SHORT_VIDEO)
    with vorlo.Job(source, os.path.join(directory, "a.gif"), end=0.5) as first:
        with vorlo.Job(source, os.path.join(directory, "b.gif"), end=0.5) as second:
            case.assertEqual({first.id, second.id}, {0, 1})


class StartArgumentsTest(unittest.TestCase):
    """Python units become the C call's milliseconds and defaults."""

    def test_request_to_c_arguments(self) -> None:
        cases = [
            ("seconds round to the nearest ms", dict(start=1.2346, end=2.9996), (1235, 3000, 0, 0)),
            ("below half a ms rounds down", dict(start=0.0004, end=0.0014), (0, 1, 0, 0)),
            ("no end is the end of the input", dict(start=2, end=None), (2000, -1, 0, 0)),
            ("infinite end is past the end", dict(end=math.inf), (0, INT64_MAX, 0, 0)),
            ("width and fps pass through", dict(width=320, fps=12), (0, -1, 320, 12)),
            ("huge width saturates", dict(width=2**40, fps=2**40), (0, -1, INT32_MAX, INT32_MAX)),
            ("a duration counts from the start", dict(start=1.5, duration=2.25), (1500, 3750, 0, 0)),
            ("an infinite duration is past the end", dict(start=1, duration=math.inf),
             (1000, INT64_MAX, 0, 0)),
        ]
        for name, request, expected in cases:
            with self.subTest(name):
                arguments = _jobs.start_arguments("in.mkv", "out.gif", **request)
                self.assertEqual(arguments[:2], (b"in.mkv", b"out.gif"))
                self.assertEqual(arguments[2:], expected)

    def test_unusable_values_are_refused_before_the_library(self) -> None:
        # name, request, error, the refusal's cause and message
        cases = [
            ("NaN start", dict(start=math.nan), vorlo.BadArguments, "not_a_number",
             "bad arguments: start is not a number"),
            ("NaN end", dict(end=math.nan), vorlo.BadArguments, "not_a_number",
             "bad arguments: end is not a number"),
            ("NUL in input", dict(input="a\0.mkv"), vorlo.BadArguments, "nul_in_path",
             "bad arguments: the input path contains a NUL byte"),
            ("NUL in output", dict(output=b"a\0.gif"), vorlo.BadArguments, "nul_in_path",
             "bad arguments: the output path contains a NUL byte"),
            ("end and duration", dict(end=2.0, duration=1.0), vorlo.BadArgumentsError,
             "end_and_duration", "bad arguments: end and duration cannot be used together"),
            ("zero duration", dict(duration=0.0), vorlo.BadArgumentsError, "empty_segment",
             "bad arguments: the segment is empty, duration must be more than 0"),
            ("NaN duration", dict(duration=math.nan), vorlo.BadArgumentsError, "not_a_number",
             "bad arguments: duration is not a number"),
            ("text duration", dict(duration="1"), TypeError, None, None),
            ("text start", dict(start="1.5"), TypeError, None, None),
            ("fractional width", dict(width=320.5), TypeError, None, None),
        ]
        for name, change, error, cause, message in cases:
            with self.subTest(name):
                request: Dict[str, Any] = dict(input="in.mkv", output="out.gif")
                request.update(change)
                with self.assertRaises(error) as caught:
                    _jobs.start_arguments(**request)
                if cause is not None:
                    self.assertEqual(getattr(caught.exception, "cause"), cause)
                    self.assertEqual(str(caught.exception), message)


class ConvertTest(unittest.TestCase):
    def setUp(self) -> None:
        self.directory = scratch_dir(self)

    def check_gif(self, result: vorlo.Result, output: str) -> None:
        self.assertIs(result.ok, True)
        self.assertEqual(result.state, vorlo.State.DONE)
        self.assertEqual(os.fsencode(result.out_path), os.fsencode(output))
        self.assertEqual(result.out_size_bytes, os.path.getsize(output))
        self.assertEqual(gif_screen(output), (b"GIF89a", result.width, result.height))

    def test_writes_the_requested_gif(self) -> None:
        source = fixture(SHORT_VIDEO)
        source_ms = vorlo.probe(source)["duration_ms"]
        source_width, source_height = video_size(source)
        cases = [
            ("library defaults", {}, 480, 15, source_ms),
            ("segment, width and rate", dict(start=0.5, end=2.5, width=160, fps=10), 160, 10, 2000),
            ("segment by its duration", dict(start=0.5, duration=1.5, width=96, fps=10), 96, 10, 1500),
        ]
        for name, request, width, fps, duration_ms in cases:
            with self.subTest(name):
                output = os.path.join(self.directory, f"{name}.gif")
                result = vorlo.convert(source, output, **request)
                self.check_gif(result, output)
                self.assertEqual((result.width, result.fps), (width, fps))
                # The height keeps the picture's proportion and is even.
                self.assertLessEqual(abs(result.height - width * source_height / source_width), 2)
                self.assertEqual(result.height % 2, 0)
                frame_ms = 1000 / fps
                self.assertLessEqual(abs(result.duration_ms - duration_ms), 2 * frame_ms)
                self.assertLessEqual(abs(result.frames - duration_ms / frame_ms), 2)

    def test_output_name_that_is_not_utf8(self) -> None:
        output = os.path.join(os.fsencode(self.directory), b"clip-\xff.gif")
        result = vorlo.convert(fixture(SHORT_VIDEO), output, end=1.0, width=64)
        self.check_gif(result, os.fsdecode(output))

    def test_progress_rises_to_100_then_reports_the_end(self) -> None:
        reports: List[Dict[str, Any]] = []
        times: List[float] = []

        def record(report: Dict[str, Any]) -> None:
            reports.append(report)
            times.append(time.monotonic())

        output = os.path.join(self.directory, "progress.gif")
        # Long enough for several reports on a loaded machine (the suites of
        # four releases at once).
        result = vorlo.convert(fixture(LONG_VIDEO), output, end=20.0, width=320, progress=record)
        self.check_gif(result, output)
        self.assertGreaterEqual(len(reports), 3, reports)
        percents = [report["percent"] for report in reports]
        self.assertEqual(percents, sorted(percents), percents)
        self.assertEqual(reports[-1]["percent"], 100.0)
        self.assertEqual(reports[-1]["state"], vorlo.State.DONE)
        self.assertLess(reports[0]["percent"], 100.0)
        gaps = [later - earlier for earlier, later in zip(times, times[1:-1])]
        self.assertLess(max(gaps), 1.0, "reports should come a few times a second")
        # The whole-job estimate rises through both phases and is 100 only
        # in the final report.
        overall = [report["overall"] for report in reports]
        self.assertEqual(overall, sorted(overall), overall)
        self.assertEqual(overall[-1], 100.0)
        self.assertTrue(all(value < 100.0 for value in overall[:-1]), overall)
        encoding = [r["overall"] for r in reports[:-1] if r["phase"] == "encode" and r["frames"] > 0]
        decoding = [r["overall"] for r in reports if r["phase"] == "decode"]
        if encoding and decoding:
            self.assertGreater(max(encoding), max(decoding), reports)

    def test_segment_without_video_fails(self) -> None:
        start, end = VIDEO_ENDS_EARLY_SILENT_SEGMENT
        output = os.path.join(self.directory, "silent.gif")
        with self.assertRaises(vorlo.JobFailed) as caught:
            vorlo.convert(fixture(VIDEO_ENDS_EARLY), output, start=start, end=end)
        self.assertTrue(caught.exception.error)
        self.assertEqual(str(caught.exception), caught.exception.error)
        self.assertEqual(os.listdir(self.directory), [])

    def test_refused_requests_raise_the_error_of_their_one_cause(self) -> None:
        short = fixture(SHORT_VIDEO)
        out = os.path.join(self.directory, "out.gif")
        # A copy, so a library that overwrote its input would spoil nothing shared.
        same = os.path.join(self.directory, "same.mkv")
        shutil.copyfile(short, same)
        too_long = os.path.join(self.directory, "x" * vorlo.MAX_PATH_BYTES + ".mkv")
        missing = os.path.join(self.directory, "none.mkv")
        through_a_file = os.path.join(same, "clip.mkv")
        fifo = os.path.join(self.directory, "fifo")
        os.mkfifo(fifo)
        # 32x2048: at width 1920 a frame would be 1920 x 122880.
        tall = os.path.join(self.directory, "tall.mkv")
        subprocess.run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                        "color=c=red:s=32x2048:d=1:r=5", "-c:v", "ffv1", tall], check=True,
                       timeout=120)
        no_dir_out = os.path.join(self.directory, "no-dir", "out.gif")
        # name, (input, output), request, vorlo class, standard family,
        # cause (None for a job that failed), what the message says
        cases = [
            ("negative start", (short, out), dict(start=-1.0), vorlo.BadArguments, ValueError,
             "negative_start", "start is negative"),
            ("empty input path", ("", out), {}, vorlo.BadArguments, ValueError,
             "empty_path", "input path is empty"),
            ("empty output path", (short, ""), {}, vorlo.BadArguments, ValueError,
             "empty_path", "output path is empty"),
            ("output is the input", (same, same), {}, vorlo.BadArguments, ValueError,
             "same_file", "output is the same file as input"),
            ("end before start", (short, out), dict(start=2.0, end=1.0), vorlo.BadArguments,
             ValueError, "empty_segment", "segment is empty"),
            ("start past the end", (short, out), dict(start=3600.0), vorlo.BadArguments,
             ValueError, "start_past_end", "start is at or past the end of the input"),
            ("GIF too large", (tall, out), dict(width=1920), vorlo.BadArguments, ValueError,
             "gif_too_large", "GIF would be too large"),
            ("path too long", (too_long, out), {}, vorlo.BadArguments, ValueError,
             "path_too_long", f"input is {len(os.fsencode(too_long))} bytes"),
            ("missing input", (missing, out), {}, vorlo.InputNotFoundError, FileNotFoundError,
             "input_error", "No such file or directory"),
            ("input is a directory", (self.directory, out), {}, vorlo.InputIsADirectoryError,
             IsADirectoryError, "input_error", "Is a directory"),
            ("a file on the input's path", (through_a_file, out), {},
             vorlo.InputNotADirectoryError, NotADirectoryError, "input_error", "Not a directory"),
            ("input is a FIFO", (fifo, out), {}, vorlo.CannotOpenInput, vorlo.StartError,
             "input_not_regular", "not a regular file"),
            ("output in a missing directory", (short, no_dir_out), {}, vorlo.OutputNotFoundError,
             FileNotFoundError, None, "cannot open output file: No such file or directory"),
            ("output is a directory", (short, self.directory), {}, vorlo.OutputIsADirectoryError,
             IsADirectoryError, None, "cannot open output file: Is a directory"),
            ("a file on the output's path", (short, through_a_file), {},
             vorlo.OutputNotADirectoryError, NotADirectoryError, None, "Not a directory"),
        ]
        cases += [(f"{name} is not media", (fixture(name), out), {}, vorlo.CannotOpenInput,
                   vorlo.StartError, "input_not_media", "not media") for name in NOT_MEDIA]
        cases += [(f"{name} has no video", (fixture(name), out), {}, vorlo.NoVideoStream,
                   vorlo.StartError, "no_video", "no video stream") for name in AUDIO_ONLY]
        for name, paths, request, error, family, cause, says in cases:
            with self.subTest(name):
                with self.assertRaises(error) as caught:
                    vorlo.convert(*paths, **request)
                refused = caught.exception
                self.assertIsInstance(refused, family)
                self.assertIn(says, str(refused))
                # multiprocessing sends a worker's exception back pickled.
                copy = pickle.loads(pickle.dumps(refused))
                self.assertEqual((type(copy), str(copy), getattr(copy, "filename", None)),
                                 (type(refused), str(refused), getattr(refused, "filename", None)))
                if cause is None:
                    self.assertIsInstance(refused, vorlo.JobFailedError)
                    self.assertEqual(refused.error, "cannot open output file")
                    self.assertEqual(copy.error, refused.error)
                else:
                    self.assertIsInstance(refused, vorlo.StartError)
                    self.assertEqual(refused.code, error.code)
                    self.assertEqual((refused.cause, copy.cause, copy.code),
                                     (cause, cause, refused.code))
                    # One cause, not the list of all that the code stands for.
                    self.assertNotIn(", or", str(refused))
                    self.assertNotIn("empty or too long", str(refused))
                if isinstance(refused, OSError):
                    self.assertEqual(refused.filename, paths[0] if cause else paths[1])
                    self.assertEqual(refused.errno, getattr(errno, {
                        FileNotFoundError: "ENOENT", IsADirectoryError: "EISDIR",
                        NotADirectoryError: "ENOTDIR"}[family]))
                self.assertFalse(os.path.exists(out))
        assert_slots_free(self)

    def test_unreadable_input_is_a_permission_error(self) -> None:
        directory = scratch_dir(self)
        os.chmod(directory, 0o755)
        locked = os.path.join(directory, "locked.mkv")
        shutil.copyfile(fixture(SHORT_VIDEO), locked)
        os.chmod(locked, 0)
        output = os.path.join(directory, "out.gif")
        if os.geteuid() != 0:
            with self.assertRaises(vorlo.InputPermissionError) as caught:
                vorlo.convert(locked, output)
            self.assertIsInstance(caught.exception, PermissionError)
            self.assertIn("Permission denied", str(caught.exception))
            return
        # The superuser reads any file: ask as nobody, with an interpreter
        # that nobody may run.
        python = "/usr/bin/python3"
        if shutil.which("setpriv") is None or not os.path.exists(python):
            self.skipTest("running as root, and no setpriv or /usr/bin/python3 to drop to nobody")
        check = (
            "import sys, vorlo\n"
            "try:\n"
            "    vorlo.convert(sys.argv[1], sys.argv[2])\n"
            "except PermissionError as error:\n"
            "    print(type(error).__name__, isinstance(error, vorlo.Error), error.errno,"
            " error.strerror)\n"
        )
        where, env = loadable_by_anyone(self)
        done = subprocess.run(
            ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", python, "-c", check,
             locked, output],
            capture_output=True, text=True, timeout=120, cwd=where, env=env)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout.strip(),
                         "InputPermissionError True 13 cannot open input: Permission denied",
                         done.stderr)
        self.assertFalse(os.path.exists(output))

    def test_request_errors_come_before_the_wait_for_a_slot(self) -> None:
        directory = scratch_dir(self)
        held = [vorlo.Job(fixture(LONG_VIDEO), os.path.join(directory, f"{i}.gif"), end=30.0)
                for i in range(2)]
        for job in held:
            self.addCleanup(job.close)
        cases = [
            ("missing input", (os.path.join(directory, "none.mkv"),), {}, FileNotFoundError),
            ("negative start", (fixture(SHORT_VIDEO),), dict(start=-2.0), ValueError),
        ]
        for name, paths, request, family in cases:
            with self.subTest(name):
                began = time.monotonic()
                with self.assertRaises(family):
                    vorlo.convert(*paths, os.path.join(directory, "c.gif"), **request)
                self.assertLess(time.monotonic() - began, 2.0)

    def test_start_error_codes(self) -> None:
        expected = {
            vorlo.BadArgumentsError: -1,
            vorlo.BusyError: -2,
            vorlo.CannotOpenInputError: -3,
            vorlo.ThreadError: -4,
            vorlo.NoVideoStreamError: -5,
            vorlo.OutputBusyError: -6,
        }
        self.assertEqual({cls: cls.code for cls in expected}, expected)

    def test_the_names_of_earlier_releases_are_the_same_classes(self) -> None:
        names = {"BadArguments": "BadArgumentsError", "Busy": "BusyError",
                 "SlotTimeout": "SlotTimeoutError", "CannotOpenInput": "CannotOpenInputError",
                 "NoVideoStream": "NoVideoStreamError", "OutputBusy": "OutputBusyError",
                 "JobFailed": "JobFailedError", "Cancelled": "JobCancelledError",
                 "VorloError": "Error"}
        for old, new in names.items():
            with self.subTest(old):
                self.assertIs(getattr(vorlo, old), getattr(vorlo, new))
                self.assertIn(old, vorlo.__all__)
        # Not asyncio's CancelledError, which a cancelled task raises.
        self.assertFalse(hasattr(vorlo, "CancelledError"))
        self.assertFalse(issubclass(vorlo.JobCancelledError, asyncio.CancelledError))


# Converts argv[1] into argv[2], says when the job runs, reports how the
# interrupt that the test then sends came out, and takes both slots in
# argv[3] to show they were freed.
CONVERT_UNTIL_INTERRUPTED = """
import sys, vorlo
said = False
def tell_running(report):
    global said
    if report["state"] == vorlo.State.RUNNING and not said:
        said = True
        print("running", flush=True)
try:
    vorlo.convert(sys.argv[1], sys.argv[2], end=30.0, width=640, progress=tell_running)
    print("finished")
except KeyboardInterrupt:
    print("interrupted")
with vorlo.Job(sys.argv[1], sys.argv[3] + "/a.gif"), vorlo.Job(sys.argv[1], sys.argv[3] + "/b.gif"):
    print("slots free")
"""


class InterruptedConvertTest(unittest.TestCase):
    """A convert() stopped from its progress callback cleans up after itself."""

    def run_interrupted(self, stop: Callable[[], Optional[bool]]) -> None:
        """Run convert() on a long segment and let ``stop`` end it from the
        second report, while the job runs."""
        directory = scratch_dir(self)
        reports = 0

        def on_progress(report: Dict[str, Any]) -> Optional[bool]:
            nonlocal reports
            reports += 1
            if reports == 2:
                self.assertEqual(report["state"], vorlo.State.RUNNING, report)
                return stop()
            return None

        output = os.path.join(directory, "interrupted.gif")
        try:
            vorlo.convert(fixture(LONG_VIDEO), output, end=30.0, width=640, progress=on_progress)
        finally:
            self.assertEqual(os.listdir(directory), [], "no GIF and no temporary file may remain")
            assert_slots_free(self)

    @staticmethod
    def raiser(error: BaseException) -> Callable[[], Optional[bool]]:
        def stop() -> Optional[bool]:
            raise error

        return stop

    def test_exceptions_cancel_free_and_propagate(self) -> None:
        cases = [
            ("KeyboardInterrupt", KeyboardInterrupt),
            ("error in the callback", RuntimeError),
        ]
        for name, error in cases:
            with self.subTest(name):
                with self.assertRaises(error):
                    self.run_interrupted(self.raiser(error()))

    def test_ctrl_c_in_a_host_process(self) -> None:
        directory = scratch_dir(self)
        output = os.path.join(directory, "interrupted.gif")
        host = subprocess.Popen(
            [sys.executable, "-c", CONVERT_UNTIL_INTERRUPTED, fixture(LONG_VIDEO), output,
             scratch_dir(self)],
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
        )
        self.addCleanup(host.kill)
        assert host.stdout is not None
        if host.stdout.readline().strip() != "running":
            self.fail(f"the host never ran the job: {host.communicate(timeout=120)}")
        host.send_signal(signal.SIGINT)
        stdout, stderr = host.communicate(timeout=120)
        self.assertEqual(host.returncode, 0, stderr)
        self.assertEqual(stdout.split(), ["interrupted", "slots", "free"], stderr)
        self.assertEqual(os.listdir(directory), [])

    def test_returning_false_cancels(self) -> None:
        with self.assertRaises(vorlo.Cancelled):
            self.run_interrupted(lambda: False)


if __name__ == "__main__":
    unittest.main()
