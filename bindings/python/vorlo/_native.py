"""Declaring libvorlo's eight calls, and calling them under one lock.

Each wrapper below holds the module-wide ``LOCK`` for exactly one C call
and copies any text the call returns before letting go, so that no two
threads read one job's report at once. Callers sleep between polls without
the lock. Only vorlo_start() and vorlo_probe(), which open and probe a
file, keep other threads waiting for a while; vorlo_free() is called only
once the job's worker has stopped (``_jobs._stop_and_free``), when it
returns at once.
"""

from __future__ import annotations

import ctypes
import threading
from typing import Any, Callable

from ._errors import Error
from ._locate import load_library

_int32 = ctypes.c_int32
_int64 = ctypes.c_int64
_text = ctypes.c_char_p

# name: (restype, argtypes)
_SIGNATURES = {
    "vorlo_start": (_int32, [_text, _text, _int64, _int64, _int32, _int32]),
    "vorlo_status": (_int32, [_int32]),
    "vorlo_cancel": (None, [_int32]),
    "vorlo_free": (None, [_int32]),
    "vorlo_progress": (_text, [_int32]),
    "vorlo_result": (_text, [_int32]),
    "vorlo_probe": (_text, [_text]),
    "vorlo_version": (_text, []),
}

LOCK = threading.Lock()


def _declare(lib: ctypes.CDLL, target: str) -> None:
    for name, (restype, argtypes) in _SIGNATURES.items():
        try:
            function = getattr(lib, name)
        except AttributeError:
            raise OSError(f"{target}: not a vorlo library, it lacks {name}") from None
        function.restype = restype
        function.argtypes = argtypes


def _try_load(target: str) -> ctypes.CDLL:
    lib = ctypes.CDLL(target)
    _declare(lib, target)
    return lib


_lib, library_path = load_library(_try_load)


def reset_after_fork() -> None:
    """A forked child starts with the lock free: the thread that held it
    at the fork, if any, does not exist there."""
    global LOCK
    LOCK = threading.Lock()


def _locked(function: Callable[..., Any], *args: Any) -> Any:
    with LOCK:
        return function(*args)


def _copied_text(function: Callable[..., Any], *args: Any) -> bytes:
    # restype c_char_p copies the C text into bytes inside the lock, before
    # a later call may overwrite the library's buffer.
    text = _locked(function, *args)
    if text is None:
        raise Error(f"{function.__name__} returned no text")
    return bytes(text)


def start(in_path: bytes, out_path: bytes, start_ms: int, end_ms: int, width: int, fps: int) -> int:
    return int(_locked(_lib.vorlo_start, in_path, out_path, start_ms, end_ms, width, fps))


def status(job_id: int) -> int:
    return int(_locked(_lib.vorlo_status, job_id))


def cancel(job_id: int) -> None:
    _locked(_lib.vorlo_cancel, job_id)


def free(job_id: int) -> None:
    _locked(_lib.vorlo_free, job_id)


def progress(job_id: int) -> bytes:
    return _copied_text(_lib.vorlo_progress, job_id)


def result(job_id: int) -> bytes:
    return _copied_text(_lib.vorlo_result, job_id)


def probe(path: bytes) -> bytes:
    return _copied_text(_lib.vorlo_probe, path)


def version() -> bytes:
    return _copied_text(_lib.vorlo_version)
