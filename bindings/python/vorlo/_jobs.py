"""Conversion jobs: starting, polling, waiting and reading their outcome."""

from __future__ import annotations

import enum
import json
import math
import numbers
import operator
import os
import re
import time
import warnings
from dataclasses import dataclass, fields
from typing import Any, Callable, Dict, Mapping, Optional, Tuple, Union

from . import _native
from ._errors import BadArguments, Cancelled, Error, JobFailed, start_error
from ._rules import DECODE_SHARE, LIMITS, MAX_UNFINISHED, refusal_text, settled_fps

PathArg = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
ProgressCallback = Callable[[Dict[str, Any]], Optional[bool]]

# How often wait() looks at the job's state, and how often it reports.
POLL_INTERVAL = 0.05
PROGRESS_INTERVAL = 0.25

# The whole-job estimate ("overall" in progress reports), computed from the
# rules vorlo-gif and the Node module share (_rules): the decode phase
# counts by the library's percentage, the encode phase by the GIF frames
# written of those the segment gives, weighted by the decode phase's
# measured share of a job (README, "Progress"). Below 100 until the job is
# done.

_INT32_MIN, _INT32_MAX = -(2**31), 2**31 - 1
_INT64_MIN, _INT64_MAX = -(2**63), 2**63 - 1

# The polling loop calls this name, so a test can watch its pauses.
_sleep = time.sleep


class State(enum.IntEnum):
    """A job's state, as ``vorlo_status()`` returns it."""

    INVALID = -1
    PENDING = 0
    RUNNING = 2
    DONE = 3
    CANCELLED = 4
    FAILED = 5


# States a job does not leave; INVALID means its slot was freed meanwhile.
_ENDED = frozenset({State.DONE, State.CANCELLED, State.FAILED, State.INVALID})


def _as_state(value: int) -> Union[State, int]:
    try:
        return State(value)
    except ValueError:
        return value


# The library writes each byte of a path that is not part of a UTF-8
# character as \u0080-\u00ff (real characters are never escaped there); a
# backslash starts an escape only after an even run of backslashes.
_STRAY_BYTE = re.compile(rb"(?<!\\)((?:\\\\)*)\\u00([89a-f][0-9a-f])")


def decode_report(raw: bytes) -> Dict[str, Any]:
    """Parse one of the library's JSON texts.

    Paths in a report are the bytes the host passed in: the library's
    escapes of stray bytes are turned back into those bytes, undecodable
    bytes are kept as surrogates, and ``os.fsencode`` gives the original
    bytes back.
    """
    raw = _STRAY_BYTE.sub(lambda m: m.group(1) + bytes([int(m.group(2), 16)]), raw)
    report = json.loads(raw.decode("utf-8", "surrogateescape"))
    if not isinstance(report, dict):
        raise Error(f"unexpected report from the library: {raw!r}")
    return report


@dataclass(frozen=True)
class Result:
    """The outcome of a job, from ``vorlo_result()``.

    ``ok`` is true only for a done job; sizes are in pixels and bytes,
    durations in milliseconds.
    """

    state: int
    ok: bool
    out_path: str
    out_size_bytes: int
    width: int
    height: int
    fps: int
    frames: int
    duration_ms: int
    elapsed_ms: int

    @classmethod
    def from_report(cls, report: Mapping[str, Any]) -> "Result":
        """Build a Result from a full-form result report."""
        names = [field.name for field in fields(cls)]
        missing = [name for name in names if name not in report]
        if missing:
            raise Error(f"result report lacks {', '.join(missing)}: {dict(report)!r}")
        values = {name: report[name] for name in names}
        values["state"] = _as_state(values["state"])
        return cls(**values)


def _clamp(value: int, low: int, high: int) -> int:
    return max(low, min(high, value))


def expected_frames(total_ms: int, requested_fps: int) -> int:
    """The GIF frames a segment of ``total_ms`` gives at the requested rate
    (0 or less for the default), at least 1."""
    fps = settled_fps(requested_fps)
    return max(1, (_clamp(total_ms, 0, LIMITS["max_segment_ms"]) * fps + 500) // 1000)


def _fraction(value: float) -> float:
    # NaN counts as no progress.
    return min(value, 1.0) if value > 0.0 else 0.0


def overall_estimate(report: Mapping[str, Any], requested_fps: int, previous: float) -> float:
    """The whole-job estimate for one progress report, never below
    ``previous``: 100.0 exactly when the job is done."""
    if report.get("state") == State.DONE:
        return 100.0
    encoding = report.get("phase") == "encode"
    decoded = 1.0 if encoding else _fraction(float(report.get("percent", 0.0)) / 100.0)
    wanted = expected_frames(int(report.get("total_ms", 0)), requested_fps)
    encoded = _fraction(int(report.get("frames", 0)) / wanted)
    estimate = 100.0 * (DECODE_SHARE * decoded + (1.0 - DECODE_SHARE) * encoded)
    return max(previous, min(estimate, MAX_UNFINISHED))


def seconds_to_ms(seconds: float, what: str) -> int:
    """Seconds as the nearest whole millisecond, within int64."""
    if not isinstance(seconds, numbers.Real):
        raise TypeError(f"{what} must be a number of seconds, not {seconds!r}")
    ms = float(seconds) * 1000.0
    if math.isnan(ms):
        raise BadArguments(f"{what} is not a number")
    if math.isinf(ms):
        return _INT64_MAX if ms > 0 else _INT64_MIN
    return _clamp(math.floor(ms + 0.5), _INT64_MIN, _INT64_MAX)


def _int32_or_default(value: Optional[int], what: str) -> int:
    # 0 asks the library for its default.
    if value is None:
        return 0
    try:
        number = operator.index(value)
    except TypeError:
        raise TypeError(f"{what} must be an integer or None, not {value!r}") from None
    return _clamp(number, _INT32_MIN, _INT32_MAX)


def _path_bytes(path: PathArg, what: str) -> bytes:
    encoded = os.fsencode(path)
    if b"\0" in encoded:
        # The C side would silently cut the name at the NUL.
        raise BadArguments(f"{what} path contains a NUL byte")
    return encoded


def start_arguments(
    input: PathArg,
    output: PathArg,
    start: float = 0.0,
    end: Optional[float] = None,
    width: Optional[int] = None,
    fps: Optional[int] = None,
) -> Tuple[bytes, bytes, int, int, int, int]:
    """The ``vorlo_start()`` arguments for a request in Python units."""
    return (
        _path_bytes(input, "input"),
        _path_bytes(output, "output"),
        seconds_to_ms(start, "start"),
        -1 if end is None else seconds_to_ms(end, "end"),
        _int32_or_default(width, "width"),
        _int32_or_default(fps, "fps"),
    )


def _start_failure_detail(code: int, input: PathArg) -> str:
    text = refusal_text(code, {"input_name": "input", "output_name": "output", "code": code})
    # The codes that concern the input name it.
    return f"{text}: {os.fsdecode(input)!r}" if code in (-3, -5) else text


class Job:
    """One conversion in one of the library's two slots.

    Starting happens in the constructor, which raises a ``StartError``
    subclass when the library refuses the request. Use the job as a context
    manager: leaving the block frees the slot, cancelling the conversion if
    it still runs, also when the block raises::

        with vorlo.Job("in.mkv", "out.gif", start=3.0, end=7.5) as job:
            while job.status() not in (vorlo.State.DONE, vorlo.State.FAILED,
                                       vorlo.State.CANCELLED):
                show(job.progress()["percent"])
                time.sleep(0.2)
            result = job.result()

    Outside a ``with`` block, call ``close()`` when done; a job that is
    garbage collected without it keeps its slot taken.
    """

    def __init__(
        self,
        input: PathArg,
        output: PathArg,
        start: float = 0.0,
        end: Optional[float] = None,
        width: Optional[int] = None,
        fps: Optional[int] = None,
    ) -> None:
        """Start converting ``input`` from ``start`` to ``end`` seconds into
        the GIF ``output``; see ``vorlo.convert`` for the parameters."""
        self._id: Optional[int] = None
        self._overall = 0.0
        arguments = start_arguments(input, output, start, end, width, fps)
        self._requested_fps = arguments[5]
        code = _native.start(*arguments)
        if code < 0:
            raise start_error(code, _start_failure_detail(code, input))
        self._id = code

    @property
    def id(self) -> int:
        """The slot number, 0 or 1, for as long as the job is open."""
        return self._open_id()

    @property
    def closed(self) -> bool:
        """True once the slot has been freed."""
        return self._id is None

    def _open_id(self) -> int:
        if self._id is None:
            raise Error("the job is closed")
        return self._id

    def status(self) -> Union[State, int]:
        """The current state; never blocks."""
        return _as_state(_native.status(self._open_id()))

    def progress(self) -> Dict[str, Any]:
        """The progress report: state, percent, phase, processed_ms,
        total_ms and frames, plus ``overall``, the whole-job estimate from
        0.0 to 100.0 that never goes back and is 100.0 only once done;
        never blocks."""
        report = decode_report(_native.progress(self._open_id()))
        if "state" in report:
            self._overall = overall_estimate(report, self._requested_fps, self._overall)
            report["overall"] = self._overall
        return report

    def cancel(self) -> None:
        """Ask the conversion to stop and return at once."""
        _native.cancel(self._open_id())

    def wait(
        self, timeout: Optional[float] = None, progress: Optional[ProgressCallback] = None
    ) -> Union[State, int]:
        """Poll until the job ends or ``timeout`` seconds pass; return its state.

        ``progress``, if given, receives the progress report a few times a
        second and once more when the job has ended. If it returns False
        the job is cancelled. The library lock is not held while waiting.
        """
        job_id = self._open_id()
        deadline = None if timeout is None else time.monotonic() + timeout
        next_report = time.monotonic()
        while True:
            state = _as_state(_native.status(job_id))
            if state in _ENDED:
                if progress is not None:
                    progress(self.progress())
                return state
            now = time.monotonic()
            if progress is not None and now >= next_report:
                if progress(self.progress()) is False:
                    self.cancel()
                next_report = now + PROGRESS_INTERVAL
            if deadline is not None and now >= deadline:
                return state
            pause = POLL_INTERVAL if deadline is None else min(POLL_INTERVAL, deadline - now)
            _sleep(max(pause, 0.0))

    def result(self) -> Result:
        """The outcome: a Result for a done job (``ok`` true), or for a job
        still pending or running a snapshot with ``ok`` false.

        Raises JobFailed for a failed job and Cancelled for a cancelled one.
        """
        report = decode_report(_native.result(self._open_id()))
        state = report.get("state")
        if state == State.FAILED:
            raise JobFailed(str(report.get("error", "unknown error")))
        if state == State.CANCELLED:
            raise Cancelled("the conversion was cancelled")
        if "error" in report:
            raise Error(f"vorlo_result: {report['error']}")
        return Result.from_report(report)

    def close(self) -> None:
        """Free the slot, cancelling a conversion that still runs and
        blocking until its worker has stopped. A job that did not end as
        done leaves no file behind. Calling it again does nothing."""
        if self._id is not None:
            job_id, self._id = self._id, None
            _native.free(job_id)

    def __enter__(self) -> "Job":
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    def __del__(self) -> None:
        # Freeing here could run inside another library call on this thread
        # (a collection during a locked call), so only warn.
        if getattr(self, "_id", None) is not None:
            warnings.warn(
                f"vorlo.Job in slot {self._id} was never closed; its slot stays taken",
                ResourceWarning,
                source=self,
            )

    def __repr__(self) -> str:
        where = "closed" if self._id is None else f"slot {self._id}"
        return f"<vorlo.Job {where}>"


def convert(
    input: PathArg,
    output: PathArg,
    start: float = 0.0,
    end: Optional[float] = None,
    width: Optional[int] = None,
    fps: Optional[int] = None,
    progress: Optional[ProgressCallback] = None,
) -> Result:
    """Convert the segment ``start``..``end`` (seconds) of ``input`` into the
    GIF ``output`` and block until it is written.

    ``end`` None means the end of the input; ``width`` and ``fps`` None give
    the library's defaults (480 pixels, 15 frames a second). ``progress``,
    if given, is called with the progress report (a dict, with the
    whole-job estimate ``overall`` besides the library's own keys) a few
    times a second and once more with the final report; returning False
    from it cancels the conversion.

    Returns the Result of the done job. Raises a StartError subclass when
    the request is refused, JobFailed when the conversion fails, Cancelled
    when it is cancelled. An exception in ``progress``, or a
    KeyboardInterrupt, cancels the job and frees its slot (the library
    removes the partial output) before it propagates.

    Two conversions may run at once, from any threads; a third raises Busy.
    """
    with Job(input, output, start, end, width, fps) as job:
        try:
            job.wait(progress=progress)
        except BaseException:
            job.cancel()
            raise
        return job.result()
