"""Conversion jobs: starting, polling, waiting and reading their outcome."""

from __future__ import annotations

import asyncio
import dataclasses
import enum
import json
import math
import numbers
import operator
import os
import queue
import re
import threading
import time
import warnings
from dataclasses import dataclass, fields
from typing import Any, Callable, Dict, List, Mapping, Optional, Tuple, Union

from . import _interrupts, _native, _slots
from ._errors import BadArgumentsError, Error, JobCancelledError, JobFailedError, output_os_error
from ._interrupts import Hold, blocked, held
from ._refusals import Request, check_request, output_errno, refusal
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

    @classmethod
    def _missing_(cls, value: object) -> Optional["State"]:
        # A number a later library may add is kept as a member of its own,
        # so that every state is a State.
        if not isinstance(value, int):
            return None
        member = int.__new__(cls, value)
        member._name_ = f"STATE_{value}"
        member._value_ = value
        return member


# States a job does not leave; INVALID means its slot was freed meanwhile.
_ENDED = frozenset({State.DONE, State.CANCELLED, State.FAILED, State.INVALID})


def _as_state(value: int) -> State:
    return State(value)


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
    durations in milliseconds. ``cancel_too_late`` is true when a
    ``convert`` or ``convert_async`` was cancelled after the library had
    finished the GIF, which then stays.
    """

    state: State
    ok: bool
    out_path: str
    out_size_bytes: int
    width: int
    height: int
    fps: int
    frames: int
    duration_ms: int
    elapsed_ms: int
    cancel_too_late: bool = False

    @classmethod
    def from_report(cls, report: Mapping[str, Any]) -> "Result":
        """Build a Result from a full-form result report."""
        names = [field.name for field in fields(cls) if field.name != "cancel_too_late"]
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
        raise BadArgumentsError(refusal_text("not_a_number", {"time_name": what}),
                           cause="not_a_number")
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
        raise BadArgumentsError(refusal_text("nul_in_path", {"path_name": what}),
                           cause="nul_in_path")
    return encoded


def _end_ms(start_ms: int, end: Optional[float], duration: Optional[float]) -> int:
    # -1 asks for the end of the input.
    if end is not None and duration is not None:
        raise BadArgumentsError(refusal_text("end_and_duration", _TIME_NAMES),
                                cause="end_and_duration")
    if end is not None:
        return seconds_to_ms(end, "end")
    if duration is None:
        return -1
    duration_ms = seconds_to_ms(duration, "duration")
    if duration_ms <= 0:
        # The cause of an end not after the start, worded for a duration.
        raise BadArgumentsError(refusal_text("empty_duration", _TIME_NAMES),
                                cause="empty_segment")
    return min(start_ms + duration_ms, _INT64_MAX)


_TIME_NAMES = {"start_name": "start", "end_name": "end", "duration_name": "duration"}


def start_arguments(
    input: PathArg,
    output: PathArg,
    start: float = 0.0,
    end: Optional[float] = None,
    width: Optional[int] = None,
    fps: Optional[int] = None,
    duration: Optional[float] = None,
) -> Tuple[bytes, bytes, int, int, int, int]:
    """The ``vorlo_start()`` arguments for a request in Python units."""
    start_ms = seconds_to_ms(start, "start")
    return (
        _path_bytes(input, "input"),
        _path_bytes(output, "output"),
        start_ms,
        _end_ms(start_ms, end, duration),
        _int32_or_default(width, "width"),
        _int32_or_default(fps, "fps"),
    )


_BUSY = -2

# Bumped in a forked child: a Job made before the fork names a slot of the
# parent's, which the child must neither poll nor free.
_generation = 0


def _stop_and_free(job_id: int) -> None:
    """Cancel a job that still runs, wait for its worker to stop without
    holding the library lock, then free its slot."""
    if _as_state(_native.status(job_id)) not in _ENDED:
        _native.cancel(job_id)
        while _as_state(_native.status(job_id)) not in _ENDED:
            time.sleep(0.01)
    with blocked():
        _native.free(job_id)


class _Reaper:
    """Frees the slots of jobs dropped without close().

    A finalizer may run inside any code of any thread, library calls and
    the slot queue's lock included, so it only puts the id on a queue that
    is safe there (SimpleQueue.put is reentrant) and this thread frees it.
    """

    def __init__(self) -> None:
        self._dropped: "queue.SimpleQueue[Tuple[int, int]]" = queue.SimpleQueue()
        self._started = False
        self._start_lock = threading.Lock()

    def ensure_running(self) -> None:
        # Started by the first job, never from a finalizer.
        if self._started:
            return
        with self._start_lock:
            if not self._started:
                threading.Thread(target=self._run, name="vorlo-reaper", daemon=True).start()
                self._started = True

    def drop(self, job_id: int, generation: int) -> None:
        self._dropped.put((job_id, generation))

    def _run(self) -> None:
        while True:
            job_id, generation = self._dropped.get()
            if generation != _generation:
                continue
            try:
                _stop_and_free(job_id)
            except Exception as error:  # the thread goes on freeing later drops
                warnings.warn(f"vorlo: freeing the dropped job in slot {job_id} failed: {error!r}",
                              RuntimeWarning)
            finally:
                _slots.slots().give_back()


_reaper = _Reaper()


def _after_fork_in_child() -> None:
    global _generation, _reaper
    _generation += 1
    _reaper = _Reaper()
    _native.reset_after_fork()
    _slots.reset_after_fork()
    _interrupts.reset_after_fork()


os.register_at_fork(after_in_child=_after_fork_in_child)


class Job:
    """One conversion in one of the library's two slots.

    Starting happens in the constructor, which raises a ``StartError``
    subclass when the request is refused (see ``vorlo.convert``). By default
    it raises ``BusyError`` when both slots are taken; with ``wait=True`` it
    waits for a slot in turn, for at most ``timeout`` seconds when given.
    Use the job as a context manager: leaving the block frees the slot,
    cancelling the conversion if it still runs, also when the block raises::

        with vorlo.Job("in.mkv", "out.gif", start=3.0, end=7.5) as job:
            while job.status() not in (vorlo.State.DONE, vorlo.State.FAILED,
                                       vorlo.State.CANCELLED):
                show(job.progress()["percent"])
                time.sleep(0.2)
            result = job.result()

    Outside a ``with`` block, call ``close()`` when done. A job that is
    garbage collected unclosed is cancelled and its slot freed by a
    background thread, with a ``ResourceWarning``; a GIF it had finished
    stays. In a child made by ``fork()`` the parent's jobs are closed: the
    child has slots of its own.
    """

    def __init__(
        self,
        input: PathArg,
        output: PathArg,
        start: float = 0.0,
        end: Optional[float] = None,
        width: Optional[int] = None,
        fps: Optional[int] = None,
        *,
        duration: Optional[float] = None,
        wait: bool = False,
        timeout: Optional[float] = None,
    ) -> None:
        """Start converting ``input`` from ``start`` to ``end`` seconds (or
        for ``duration`` seconds) into the GIF ``output``; see
        ``vorlo.convert`` for the parameters."""
        request = start_arguments(input, output, start, end, width, fps, duration)
        self._unstarted(request)
        with held() as hold:
            self._start(request, wait, timeout, hold, None)

    def _unstarted(self, request: Request) -> None:
        self._id: Optional[int] = None
        self._generation = _generation
        self._overall = 0.0
        self._requested_fps = request[5]
        self._output = request[1]

    def _start(self, request: Request, wait: bool, timeout: Optional[float], hold: Hold,
               cancel: Optional[threading.Event], permit_taken: bool = False) -> None:
        began = time.monotonic()
        _reaper.ensure_running()
        if not permit_taken:
            check_request(request)
            _slots.take(wait, timeout, hold, cancel)

        def attempt() -> int:
            # Ctrl-C stays out from the call until the id is kept; a job
            # whose id is lost keeps its slot and writes its GIF anyway.
            with blocked():
                code: int = _native.start(*request)
                if code >= 0:
                    self._id = code
            return code

        try:
            code = _slots.start_with_retries(attempt, _BUSY, hold, cancel, wait, timeout, began)
        except BaseException:
            if self._id is None:
                _slots.slots().give_back()
            else:
                self.close()
            raise
        if code < 0:
            _slots.slots().give_back()
            raise refusal(code, request)
        try:
            hold.deliver()
        except BaseException:
            self.close()
            raise

    @property
    def id(self) -> int:
        """The slot number, 0 or 1, for as long as the job is open."""
        return self._open_id()

    @property
    def closed(self) -> bool:
        """True once the slot has been freed."""
        return self._id is None or self._generation != _generation

    def _open_id(self) -> int:
        if self._id is None:
            raise Error("the job is closed")
        if self._generation != _generation:
            raise Error("the job belongs to the process this one was forked from")
        return self._id

    def status(self) -> State:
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

    def cancel(self) -> bool:
        """Ask the conversion to stop and return at once.

        Returns False when the job had already ended: too late, and a GIF
        it finished stays. True means the request was made while the job
        ran; one that was already finishing its file still ends as done.
        """
        job_id = self._open_id()
        if _as_state(_native.status(job_id)) in _ENDED:
            return False
        _native.cancel(job_id)
        return True

    def wait(
        self, timeout: Optional[float] = None, progress: Optional[ProgressCallback] = None
    ) -> State:
        """Poll until the job ends or ``timeout`` seconds pass; return its state.

        ``progress``, if given, receives the progress report a few times a
        second and once more when the job has ended. If it returns False
        the job is cancelled. The library lock is not held while waiting.
        """
        return self._poll(timeout, progress, None, None)

    def _poll(self, timeout: Optional[float], progress: Optional[ProgressCallback],
              hold: Optional[Hold], cancel: Optional[threading.Event]) -> State:
        job_id = self._open_id()
        deadline = None if timeout is None else time.monotonic() + timeout
        next_report = time.monotonic()
        cancelled = False
        while True:
            state = _as_state(_native.status(job_id))
            if state in _ENDED:
                if progress is not None:
                    progress(self.progress())
                return state
            if hold is not None:
                hold.deliver()
            if cancel is not None and cancel.is_set() and not cancelled:
                cancelled = True
                self.cancel()
            now = time.monotonic()
            if progress is not None and now >= next_report:
                if progress(self.progress()) is False:
                    self.cancel()
                next_report = now + PROGRESS_INTERVAL
            if deadline is not None and now >= deadline:
                return state
            pause = POLL_INTERVAL if deadline is None else min(POLL_INTERVAL, deadline - now)
            if cancel is not None and not cancelled:
                cancel.wait(max(pause, 0.0))
            else:
                _sleep(max(pause, 0.0))

    def result(self) -> Result:
        """The outcome: a Result for a done job (``ok`` true), or for a job
        still pending or running a snapshot with ``ok`` false.

        Raises JobFailedError for a failed job (for an output the system
        refuses, the OutputOSError of its reason, such as
        OutputNotFoundError, also a FileNotFoundError) and
        JobCancelledError for a cancelled one.
        """
        report = decode_report(_native.result(self._open_id()))
        state = report.get("state")
        if state == State.FAILED:
            raise self._failure(str(report.get("error", "unknown error")))
        if state == State.CANCELLED:
            raise JobCancelledError("the conversion was cancelled")
        if "error" in report:
            raise Error(f"vorlo_result: {report['error']}")
        return Result.from_report(report)

    def _failure(self, error: str) -> JobFailedError:
        # The library's phrases for an output it could not open or make.
        if "output" in error:
            number = output_errno(self._output)
            if number is not None:
                return output_os_error(number, error, os.fsdecode(self._output))
        return JobFailedError(error)

    def close(self) -> None:
        """Free the slot, cancelling a conversion that still runs and
        blocking until its worker has stopped. A job that did not end as
        done leaves no file behind; a done job's GIF stays. Calling it
        again does nothing. Ctrl-C waits until the slot is free."""
        with held():
            job_id, self._id = self._id, None
            if job_id is None or self._generation != _generation:
                return
            try:
                _stop_and_free(job_id)
            finally:
                _slots.slots().give_back()

    def __enter__(self) -> "Job":
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    def __del__(self) -> None:
        job_id = getattr(self, "_id", None)
        if job_id is None or getattr(self, "_generation", None) != _generation:
            return
        self._id = None
        try:
            _reaper.drop(job_id, self._generation)
            warnings.warn(f"vorlo.Job in slot {job_id} was never closed; it is cancelled"
                          " and its slot freed", ResourceWarning, source=self)
        except Exception:  # the interpreter is shutting down; the library stops its workers
            pass

    def __repr__(self) -> str:
        where = "closed" if self.closed else f"slot {self._id}"
        return f"<vorlo.Job {where}>"


def _convert(request: Request, progress: Optional[ProgressCallback], wait: bool,
             timeout: Optional[float], cancel: Optional[threading.Event],
             permit_taken: bool) -> Result:
    with held() as hold:
        job = Job.__new__(Job)
        job._unstarted(request)
        job._start(request, wait, timeout, hold, cancel, permit_taken)
        with job:
            try:
                job._poll(None, progress, hold, cancel)
            except BaseException:
                job.cancel()
                raise
            result = job.result()
            if cancel is not None and cancel.is_set():
                return dataclasses.replace(result, cancel_too_late=True)
            return result


def convert(
    input: PathArg,
    output: PathArg,
    start: float = 0.0,
    end: Optional[float] = None,
    width: Optional[int] = None,
    fps: Optional[int] = None,
    progress: Optional[ProgressCallback] = None,
    *,
    duration: Optional[float] = None,
    wait: bool = True,
    timeout: Optional[float] = None,
    cancel: Optional[threading.Event] = None,
) -> Result:
    """Convert the segment ``start``..``end`` (seconds) of ``input`` into the
    GIF ``output`` and block until it is written.

    ``end`` None means the end of the input; ``duration`` (seconds, as
    vorlo-gif's ``-t``) gives the segment's length instead of its end, and
    is refused together with ``end``; ``width`` and ``fps`` None give
    the library's defaults (480 pixels, 15 frames a second). ``progress``,
    if given, is called with the progress report (a dict, with the
    whole-job estimate ``overall`` besides the library's own keys) a few
    times a second and once more with the final report; returning False
    from it cancels the conversion.

    The library has two slots. When both are taken, the call waits for one
    in turn (first come, first served), for at most ``timeout`` seconds if
    given (then SlotTimeoutError, a TimeoutError); with ``wait=False`` it raises
    BusyError (a BlockingIOError) at once. Setting the ``cancel`` event
    cancels the conversion, also while it waits.

    Returns the Result of the done job. Raises BadArgumentsError (a
    ValueError) for a request that cannot be converted, an InputOSError
    such as InputNotFoundError (a FileNotFoundError) for an input that
    cannot be opened, another StartError subclass when the library refuses
    it, an OutputOSError such as OutputIsADirectoryError (an
    IsADirectoryError) for an output that cannot be written,
    JobFailedError when the conversion fails otherwise, JobCancelledError
    when it is cancelled.
    An exception in ``progress``, or Ctrl-C at any moment, cancels the job
    and frees its slot (the library removes the partial output) before it
    propagates; a GIF the library had already finished stays. So does one
    finished before ``cancel`` was set: the Result then has
    ``cancel_too_late`` true.
    """
    request = start_arguments(input, output, start, end, width, fps, duration)
    return _convert(request, progress, wait, timeout, cancel, False)


async def convert_async(
    input: PathArg,
    output: PathArg,
    start: float = 0.0,
    end: Optional[float] = None,
    width: Optional[int] = None,
    fps: Optional[int] = None,
    progress: Optional[ProgressCallback] = None,
    *,
    duration: Optional[float] = None,
    wait: bool = True,
    timeout: Optional[float] = None,
) -> Result:
    """``convert`` as a coroutine: waits for a slot without blocking the
    event loop, converts on a thread of the loop's default executor, and
    calls ``progress`` on the loop.

    Cancelling the task (``task.cancel()``, ``asyncio.wait_for``,
    ``asyncio.timeout``) while it waits leaves the queue; while the job
    runs it cancels the job and frees the slot before the task ends, and
    no output remains. A cancel that comes after the library has finished
    the GIF is too late: the task returns the Result, with
    ``cancel_too_late`` true, and the GIF stays.
    """
    request = start_arguments(input, output, start, end, width, fps, duration)
    check_request(request)
    loop = asyncio.get_running_loop()
    await _slots.take_async(wait, timeout)
    cancel = threading.Event()
    callback_errors: List[BaseException] = []
    on_thread = None if progress is None else _loop_reporter(loop, progress, cancel,
                                                             callback_errors)
    work = loop.run_in_executor(None, _convert, request, on_thread, wait, timeout, cancel, True)
    try:
        result = await asyncio.shield(work)
    except asyncio.CancelledError:
        cancel.set()
        late = await _settled(work)
        if isinstance(late, Result):
            return dataclasses.replace(late, cancel_too_late=True)
        raise
    except BaseException:
        if callback_errors:
            raise callback_errors[0] from None
        raise
    if callback_errors:
        raise callback_errors[0]
    return result


def _loop_reporter(loop: asyncio.AbstractEventLoop, progress: ProgressCallback,
                   cancel: threading.Event,
                   errors: List[BaseException]) -> ProgressCallback:
    """A progress callback for the converting thread that calls
    ``progress`` on the loop; False from it, or an exception, cancels."""

    def on_loop(report: Dict[str, Any]) -> None:
        try:
            if progress(report) is False:
                cancel.set()
        except BaseException as error:
            errors.append(error)
            cancel.set()

    def on_thread(report: Dict[str, Any]) -> None:
        try:
            loop.call_soon_threadsafe(on_loop, report)
        except RuntimeError:  # the loop is closed
            cancel.set()

    return on_thread


async def _settled(work: "asyncio.Future[Result]") -> Union[Result, BaseException]:
    """The outcome of ``work`` once its thread is done, however often the
    waiting task is cancelled meanwhile."""
    while True:
        try:
            return await asyncio.shield(work)
        except asyncio.CancelledError:
            if work.done() and work.cancelled():
                return asyncio.CancelledError()
        except BaseException as error:
            return error
