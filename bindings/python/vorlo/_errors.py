"""Exceptions raised by the vorlo package."""

from __future__ import annotations

from typing import Dict, Optional, Type


class LibraryNotFoundError(ImportError):
    """The vorlo shared library could not be loaded from any place searched."""


class Error(Exception):
    """Base class of every error the vorlo package raises at run time."""


class StartError(Error):
    """``vorlo_start()`` refused the request; ``code`` is its negative result."""

    code: int = 0

    def __init__(self, message: str, code: Optional[int] = None) -> None:
        super().__init__(message)
        if code is not None:
            self.code = code


class BadArguments(StartError):
    """A path is empty, too long or the input itself, the start is
    negative, or the segment is empty (code -1)."""

    code = -1


class Busy(StartError):
    """Both conversion slots are taken (code -2)."""

    code = -2


class CannotOpenInput(StartError):
    """The input cannot be opened or probed as media (code -3)."""

    code = -3


class ThreadError(StartError):
    """The library could not start a worker thread (code -4)."""

    code = -4


class NoVideoStream(StartError):
    """The input has no video stream (code -5)."""

    code = -5


class JobFailed(Error):
    """The conversion stopped on an error; ``error`` is the library's phrase."""

    def __init__(self, error: str) -> None:
        super().__init__(error)
        self.error = error


class Cancelled(Error):
    """The conversion was cancelled before it finished."""


class ProbeError(Error):
    """``vorlo_probe()`` could not describe the file; ``error`` is its text."""

    def __init__(self, error: str) -> None:
        super().__init__(error)
        self.error = error


# Tracebacks name them as the package exports them, even the one raised
# while the package is still being imported.
for _exported in (LibraryNotFoundError, Error, StartError, BadArguments, Busy, CannotOpenInput,
                  ThreadError, NoVideoStream, JobFailed, Cancelled, ProbeError):
    _exported.__module__ = "vorlo"
del _exported

_START_ERRORS: Dict[int, Type[StartError]] = {
    cls.code: cls for cls in (BadArguments, Busy, CannotOpenInput, ThreadError, NoVideoStream)
}


def start_error(code: int, detail: str) -> StartError:
    """The exception for a negative ``vorlo_start()`` result."""
    cls = _START_ERRORS.get(code)
    if cls is None:
        return StartError(f"vorlo_start returned unknown code {code}: {detail}", code)
    return cls(f"{detail} (vorlo_start code {code})")
