"""Naming the one cause of a refused request.

``vorlo_start()`` gives one code for several causes: -1 for a bad path, a
negative start, an empty segment, the output being the input, a start past
the end and an input of unknown length; -3 for a missing, unreadable or
unsupported input. What can be told from the request and the file system
is checked here before the request waits for a slot, so a mistake is
reported at once; what only the library finds out is named after it
refused, by asking the file system what it can tell.
"""

from __future__ import annotations

import errno
import json
import os
import stat
from typing import Optional, Tuple

from . import _native
from ._errors import BadArgumentsError, Error, InputOSError, StartError, input_os_error, start_error
from ._rules import LIMITS, refusal_key, refusal_text

# The request's parts as this module's callers name them.
_NAMES = {"input_name": "input", "output_name": "output", "start_name": "start",
          "end_name": "end"}

Request = Tuple[bytes, bytes, int, int, int, int]


def _text(key: str, **values: object) -> str:
    return refusal_text(key, dict(_NAMES, **values))


def _bad(key: str, **values: object) -> BadArgumentsError:
    return BadArgumentsError(_text(key, **values), cause=key)


def _path_problem(path: bytes, name: str) -> Optional[BadArgumentsError]:
    if not path:
        return _bad("empty_path", path_name=name)
    if len(path) > LIMITS["max_path_bytes"]:
        return _bad("path_too_long", path_name=name, bytes=len(path))
    return None


def _same_file(a: bytes, b: bytes) -> bool:
    try:
        return os.path.samefile(a, b)
    except OSError:
        return False


def _input_problem(path: bytes) -> Optional[StartError]:
    """What keeps the input from being opened, as the system tells it."""
    name = os.fsdecode(path)
    try:
        # O_NONBLOCK: a FIFO opens without waiting for a writer.
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError as failure:
        return input_os_error(failure.errno or errno.EIO, name)
    try:
        mode = os.fstat(fd).st_mode
    finally:
        os.close(fd)
    if stat.S_ISDIR(mode):
        return input_os_error(errno.EISDIR, name)
    if not stat.S_ISREG(mode):
        return start_error(-3, f"{_text('input_not_regular')}: {name!r}", "input_not_regular")
    return None


def input_os_problem(path: bytes) -> Optional[InputOSError]:
    """The system's reason why ``path`` cannot be opened for reading, if any."""
    problem = _input_problem(path)
    return problem if isinstance(problem, InputOSError) else None


def output_errno(path: bytes) -> Optional[int]:
    """The system's reason why ``path`` cannot be opened for writing as
    the GIF, as opening it would find, if any: a directory there, or a
    missing, unwritable or not-a-directory directory on the way."""
    try:
        if stat.S_ISDIR(os.stat(path).st_mode):
            return errno.EISDIR
        return None if os.access(path, os.W_OK) else errno.EACCES
    except OSError as failure:
        if failure.errno != errno.ENOENT:
            return failure.errno
    directory = os.path.dirname(path) or b"."
    try:
        if not stat.S_ISDIR(os.stat(directory).st_mode):
            return errno.ENOTDIR
    except OSError as failure:
        return failure.errno
    return None if os.access(directory, os.W_OK | os.X_OK) else errno.EACCES


def check_request(request: Request) -> None:
    """Raise the error of a request that ``vorlo_start()`` would refuse for
    a reason told without the library: an empty or too long path, a
    negative start, an end not after the start, the output being the
    input, an input that cannot be opened or is no regular file."""
    in_path, out_path, start_ms, end_ms = request[:4]
    problem: Optional[StartError] = (
        _path_problem(in_path, "input") or _path_problem(out_path, "output"))
    if problem is None and start_ms < 0:
        problem = _bad("negative_start")
    if problem is None and 0 <= end_ms <= start_ms:
        problem = _bad("empty_segment")
    if problem is None:
        problem = _input_problem(in_path)
    if problem is None and _same_file(in_path, out_path):
        problem = _bad("same_file")
    if problem is not None:
        raise problem


def _segment_cause(in_path: bytes, start_ms: int) -> str:
    """Of the -1 causes left once the request itself is sound: the start
    at or past the input's end, no length found at all, or a GIF too large
    to make. The container's stated length tells them apart; without one,
    the library's own search for the end is not repeated here."""
    try:
        report = json.loads(_native.probe(in_path).decode("utf-8", "replace"))
        duration_ms = int(report.get("duration_ms", 0))
    except (Error, ValueError, TypeError):
        duration_ms = 0
    if duration_ms > 0:
        return "start_past_end" if start_ms >= duration_ms else "gif_too_large"
    return "start_past_end" if start_ms > 0 else "no_duration"


def refusal(code: int, request: Request) -> StartError:
    """The error for a negative ``vorlo_start()`` result other than busy,
    naming the cause that applies."""
    in_path, start_ms = request[0], request[2]
    name = os.fsdecode(in_path)
    try:
        check_request(request)
    except StartError as known:
        return known
    if code == -1:
        return _bad(_segment_cause(in_path, start_ms))
    if code == -3:
        return start_error(code, f"{_text('input_not_media')}: {name!r}", "input_not_media")
    key = refusal_key(code)
    text = _text(key, code=code)
    if code == -5:
        text = f"{text}: {name!r}"
    return start_error(code, text, key)
