"""Finding libvorlo, declaring its eight calls, and calling them under one lock.

The library asks its host to serialise every call, so each wrapper below
holds the module-wide ``LOCK`` for exactly one C call and copies any text
the call returns before letting go. Callers sleep between polls without the
lock. Only vorlo_start() (which opens the input) and vorlo_free() (which
waits for a running worker to stop) keep other threads waiting for a while.
"""

from __future__ import annotations

import ctypes
import threading
from typing import Any, Callable, List, Tuple

from . import _locate
from ._errors import Error, LibraryNotFoundError
from ._locate import LIBRARY_ENV, SONAME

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


def _describe_failure(target: str, failure: OSError) -> str:
    # dlerror() texts usually start with the file name already.
    reason = str(failure)
    return reason if target in reason else f"{target}: {reason}"


def load_library() -> Tuple[ctypes.CDLL, str]:
    """Load the first usable library among ``_locate.library_candidates()``; return
    it and the path or name it was loaded by."""
    tried: List[str] = []
    for description, target, skipped in _locate.library_candidates():
        if target is None or skipped:
            tried.append(f"{description}: {skipped or 'found nothing'}")
            continue
        try:
            return _try_load(target), target
        except OSError as failure:
            tried.append(f"{description}: {_describe_failure(target, failure)}")
    raise LibraryNotFoundError(_locate.explain_not_found(tried))


_lib, library_path = load_library()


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
