"""Python binding of libvorlo: turn a time segment of a video into a GIF.

    import vorlo

    result = vorlo.convert("talk.mkv", "clip.gif", start=12.0, end=16.5, width=320)
    print(result.width, result.height, result.frames, result.out_size_bytes)

The shared library is loaded at import from, in order: the path in the
``VORLO_LIBRARY`` environment variable, ``libvorlo.so.1`` (or
``libvorlo.so``) beside this module, ``ctypes.util.find_library("vorlo")``
and the dynamic loader's search for ``libvorlo.so.1``. When none loads,
importing raises ``LibraryNotFoundError`` (an ``ImportError``) naming every
place tried. The package does not ship the library itself.

Threads: every call into the library is made under one module-wide lock, as
the library requires of its host, and no lock is held while waiting, so
threads may share the module. Starting a job and probing a file, which
open it, hold the lock while they last. The library has two conversion slots: two
conversions run at once, and a third ``convert`` waits for a slot in turn
(``wait=False`` raises ``BusyError`` instead). ``convert_async`` does the same
for asyncio. Ctrl-C, a dropped ``Job`` and ``fork()`` never lose a slot.
"""

from __future__ import annotations

import os
from typing import List, Literal, TypedDict, cast

from . import _native
from ._refusals import input_os_problem
from ._errors import (
    BadArguments,
    BadArgumentsError,
    Busy,
    BusyError,
    Cancelled,
    CannotOpenInput,
    CannotOpenInputError,
    Error,
    InputIsADirectoryError,
    InputNotADirectoryError,
    InputNotFoundError,
    InputOSError,
    InputPermissionError,
    JobCancelledError,
    JobFailed,
    JobFailedError,
    LibraryNotFoundError,
    NoVideoStream,
    NoVideoStreamError,
    OutputBusy,
    OutputBusyError,
    OutputIsADirectoryError,
    OutputNotADirectoryError,
    OutputNotFoundError,
    OutputOSError,
    OutputPermissionError,
    ProbeError,
    SlotTimeout,
    SlotTimeoutError,
    StartError,
    ThreadError,
    VorloError,
)
from ._jobs import (
    Job,
    PathArg,
    ProgressCallback,
    Result,
    State,
    convert,
    convert_async,
    decode_report,
)
from ._rules import LIMITS

__version__ = "1.0.0"

# The library's limits, as the rules shared by its hosts state them.
MAX_JOBS: int = LIMITS["max_jobs"]
MAX_PATH_BYTES: int = LIMITS["max_path_bytes"]
MAX_SEGMENT_SECONDS: float = LIMITS["max_segment_ms"] / 1000.0
MIN_WIDTH: int = LIMITS["min_width"]
MAX_WIDTH: int = LIMITS["max_width"]
DEFAULT_WIDTH: int = LIMITS["default_width"]
MAX_FPS: int = LIMITS["max_fps"]
DEFAULT_FPS: int = LIMITS["default_fps"]

# Report the public classes as vorlo.X in tracebacks and reprs, as the
# exceptions already are.
for _public in (Job, Result, State):
    _public.__module__ = __name__
del _public

#: The path (or, when found by the system's search, the name) the library
#: was loaded by.
library_path: str = _native.library_path


def version() -> str:
    """The library's version text, e.g. "1.0.0 (libavfilter 8.44.100)"."""
    return _native.version().decode("utf-8", "replace")


class ProbeStream(TypedDict):
    """One stream of a probed file."""

    index: int
    type: Literal["video", "audio", "other"]
    codec: str
    #: 0 for a stream without pictures, or one too large to decode.
    width: int
    height: int
    #: The average frame rate, 0.0 when unknown.
    fps: float


class ProbeReport(TypedDict):
    """What ``probe`` returns: a dict with these keys."""

    ok: Literal[True]
    #: The container's stated duration, 0 when it states none.
    duration_ms: int
    #: The container's names as FFmpeg gives them, e.g. "matroska,webm".
    format: str
    streams: List[ProbeStream]


def probe(path: PathArg) -> ProbeReport:
    """Describe a media file: the probe report as a dict (typed as
    ``ProbeReport``), with ``duration_ms``, ``format`` and a list of
    ``streams``.

    Raises ProbeError with the library's text ("empty path", "open: <reason>"
    or "no stream info") when the file cannot be described; for a file that
    cannot be opened, the InputOSError of the system's reason, such as
    InputNotFoundError (also a FileNotFoundError).
    """
    encoded = os.fsencode(path)
    if b"\0" in encoded:
        raise ProbeError("path contains a NUL byte")
    report = decode_report(_native.probe(encoded))
    if report.get("ok") is not True:
        problem = input_os_problem(encoded) if encoded else None
        if problem is not None:
            raise problem
        raise ProbeError(str(report.get("error", "unknown error")))
    return cast(ProbeReport, report)


__all__ = [
    "BadArguments",
    "BadArgumentsError",
    "Busy",
    "BusyError",
    "Cancelled",
    "CannotOpenInput",
    "CannotOpenInputError",
    "DEFAULT_FPS",
    "DEFAULT_WIDTH",
    "Error",
    "InputIsADirectoryError",
    "InputNotADirectoryError",
    "InputNotFoundError",
    "InputOSError",
    "InputPermissionError",
    "Job",
    "JobCancelledError",
    "JobFailed",
    "JobFailedError",
    "LibraryNotFoundError",
    "MAX_FPS",
    "MAX_JOBS",
    "MAX_PATH_BYTES",
    "MAX_SEGMENT_SECONDS",
    "MAX_WIDTH",
    "MIN_WIDTH",
    "NoVideoStream",
    "NoVideoStreamError",
    "OutputBusy",
    "OutputBusyError",
    "OutputIsADirectoryError",
    "OutputNotADirectoryError",
    "OutputNotFoundError",
    "OutputOSError",
    "OutputPermissionError",
    "PathArg",
    "ProbeError",
    "ProbeReport",
    "ProbeStream",
    "ProgressCallback",
    "Result",
    "SlotTimeout",
    "SlotTimeoutError",
    "StartError",
    "State",
    "ThreadError",
    "VorloError",
    "convert",
    "convert_async",
    "library_path",
    "probe",
    "version",
]
