"""Exceptions raised by the vorlo package.

Each error is also of the standard family a Python program already catches:
a refused argument or segment is a ``ValueError``, an input that cannot be
opened, or an output that cannot be written, the ``OSError`` subclass of
its cause (``FileNotFoundError``, ``PermissionError``,
``IsADirectoryError``...), no free slot without waiting a
``BlockingIOError``, and no slot within the timeout a ``TimeoutError``.

Every name ends in ``Error``, as the standard library's do. The names of
earlier releases (``Busy``, ``JobFailed``, ...) stay as aliases of the
same classes. A cancelled job raises ``JobCancelledError``, not a class
named ``CancelledError``: that name is asyncio's and concurrent.futures',
which a cancelled task or future raises (a ``BaseException``), and a star
import or a shadowed name must not make the two one.
"""

from __future__ import annotations

import errno as _errno
import os
from typing import Any, Dict, Optional, Tuple, Type

from ._rules import refusal_key, refusal_text


class LibraryNotFoundError(ImportError):
    """The vorlo shared library could not be loaded from any place searched."""


class Error(Exception):
    """Base class of every error the vorlo package raises at run time."""


class StartError(Error):
    """``vorlo_start()`` refused the request, or the request was refused
    before it; ``code`` is the matching ``vorlo_start()`` result and
    ``cause`` names the one reason (a key of the hosts' shared refusal
    texts, such as ``"start_past_end"``)."""

    code: int = 0
    cause: str = "unknown"

    def __init__(self, message: str, code: Optional[int] = None,
                 cause: Optional[str] = None) -> None:
        super().__init__(message)
        if code is not None:
            self.code = code
        self.cause = cause if cause is not None else refusal_key(self.code)


class BadArgumentsError(StartError, ValueError):
    """A path is empty, too long or the input itself, the start is
    negative or at the end of the input, or the segment is empty (code -1)."""

    code = -1


class _StartOSError(StartError, OSError):
    # An OSError keeps its standard form: errno, strerror, filename, and a
    # text such as "[Errno 2] cannot open input: No such file or directory:
    # 'talk.mkv'".
    def __init__(self, number: int, message: str, filename: Optional[str] = None,
                 code: Optional[int] = None, cause: Optional[str] = None) -> None:
        OSError.__init__(self, number, message, *(() if filename is None else (filename,)))
        if code is not None:
            self.code = code
        self.cause = cause if cause is not None else refusal_key(self.code)

    def __reduce__(self) -> Tuple[Any, ...]:
        # Pickled whole (multiprocessing sends a worker's exception back):
        # the subclasses' constructors take other arguments than args holds.
        args = (self.errno, self.strerror) + (() if self.filename is None else (self.filename,))
        return (_rebuilt_os_error, (type(self), args), self.__dict__)


def _rebuilt_os_error(cls: Type[_StartOSError], args: Tuple[Any, ...]) -> _StartOSError:
    error = cls.__new__(cls, *args)
    OSError.__init__(error, *args)
    return error


class BusyError(_StartOSError, BlockingIOError):
    """No conversion slot is free and the caller asked not to wait, or the
    slots stayed held by another user of the library in this process
    (code -2)."""

    code = -2

    def __init__(self, message: str, cause: str = "busy") -> None:
        super().__init__(_errno.EAGAIN, message, cause=cause)


class SlotTimeoutError(BusyError, TimeoutError):
    """No conversion slot came free within the timeout (code -2)."""

    def __init__(self, message: str) -> None:
        _StartOSError.__init__(self, _errno.ETIMEDOUT, message, cause="busy")


class CannotOpenInputError(StartError):
    """The input cannot be opened or probed as media (code -3)."""

    code = -3


class ThreadError(StartError):
    """The library could not start a worker thread (code -4)."""

    code = -4


class NoVideoStreamError(StartError):
    """The input has no video stream (code -5)."""

    code = -5


class OutputBusyError(StartError):
    """A job in the other slot is still writing the same output file
    (code -6)."""

    code = -6


class JobFailedError(Error):
    """The conversion stopped on an error; ``error`` is the library's phrase."""

    def __init__(self, error: str) -> None:
        super().__init__(error)
        self.error = error


class JobCancelledError(Error):
    """The conversion was cancelled before it finished."""


class ProbeError(Error):
    """``vorlo_probe()`` could not describe the file; ``error`` is its text."""

    def __init__(self, error: str) -> None:
        super().__init__(error)
        self.error = error


class InputOSError(_StartOSError, CannotOpenInputError, ProbeError):
    """The input cannot be opened, for the system's reason in ``errno``
    (code -3). Raised by ``convert``, ``Job`` and ``probe`` alike; the
    subclasses below are those of the common reasons."""

    def __init__(self, number: int, filename: str) -> None:
        message = refusal_text("input_error", {"reason": os.strerror(number)})
        _StartOSError.__init__(self, number, message, filename, cause="input_error")
        self.error = message


class InputNotFoundError(InputOSError, FileNotFoundError):
    """The input, or a directory on its path, does not exist."""


class InputPermissionError(InputOSError, PermissionError):
    """The input may not be read."""


class InputIsADirectoryError(InputOSError, IsADirectoryError):
    """The input is a directory."""


class InputNotADirectoryError(InputOSError, NotADirectoryError):
    """A name on the input's path that should be a directory is a file."""


_INPUT_OS_ERRORS: Dict[int, Type[InputOSError]] = {
    _errno.ENOENT: InputNotFoundError,
    _errno.EACCES: InputPermissionError,
    _errno.EPERM: InputPermissionError,
    _errno.EISDIR: InputIsADirectoryError,
    _errno.ENOTDIR: InputNotADirectoryError,
}


def input_os_error(number: int, filename: str) -> InputOSError:
    """The error for an input that the system refuses to open with ``number``."""
    return _INPUT_OS_ERRORS.get(number, InputOSError)(number, filename)


class OutputOSError(JobFailedError, OSError):
    """The output cannot be written, for the system's reason in ``errno``;
    ``error`` is the library's phrase, such as "cannot open output file".
    The subclasses below are those of the common reasons."""

    def __init__(self, number: int, error: str, filename: str) -> None:
        OSError.__init__(self, number, f"{error}: {os.strerror(number)}", filename)
        self.error = error

    def __reduce__(self) -> Tuple[Any, ...]:
        return (type(self), (self.errno, self.error, self.filename), self.__dict__)


class OutputNotFoundError(OutputOSError, FileNotFoundError):
    """A directory on the output's path does not exist."""


class OutputPermissionError(OutputOSError, PermissionError):
    """The output, or its directory, may not be written."""


class OutputIsADirectoryError(OutputOSError, IsADirectoryError):
    """The output is a directory."""


class OutputNotADirectoryError(OutputOSError, NotADirectoryError):
    """A name on the output's path that should be a directory is a file."""


_OUTPUT_OS_ERRORS: Dict[int, Type[OutputOSError]] = {
    _errno.ENOENT: OutputNotFoundError,
    _errno.EACCES: OutputPermissionError,
    _errno.EPERM: OutputPermissionError,
    _errno.EISDIR: OutputIsADirectoryError,
    _errno.ENOTDIR: OutputNotADirectoryError,
}


def output_os_error(number: int, error: str, filename: str) -> OutputOSError:
    """The error for a job whose output the system refuses with ``number``."""
    return _OUTPUT_OS_ERRORS.get(number, OutputOSError)(number, error, filename)


# The names of earlier releases.
VorloError = Error
BadArguments = BadArgumentsError
Busy = BusyError
SlotTimeout = SlotTimeoutError
CannotOpenInput = CannotOpenInputError
NoVideoStream = NoVideoStreamError
OutputBusy = OutputBusyError
JobFailed = JobFailedError
Cancelled = JobCancelledError


# Tracebacks name them as the package exports them, even the one raised
# while the package is still being imported.
for _exported in (LibraryNotFoundError, Error, StartError, BadArgumentsError, BusyError,
                  SlotTimeoutError, CannotOpenInputError, ThreadError, NoVideoStreamError,
                  OutputBusyError, JobFailedError, JobCancelledError, ProbeError, InputOSError,
                  InputNotFoundError, InputPermissionError, InputIsADirectoryError,
                  InputNotADirectoryError, OutputOSError, OutputNotFoundError,
                  OutputPermissionError, OutputIsADirectoryError, OutputNotADirectoryError):
    _exported.__module__ = "vorlo"
del _exported

_START_ERRORS: Dict[int, Type[StartError]] = {
    cls.code: cls for cls in (BadArgumentsError, CannotOpenInputError, ThreadError,
                              NoVideoStreamError, OutputBusyError)
}


def start_error(code: int, message: str, cause: Optional[str] = None) -> StartError:
    """The exception for a negative ``vorlo_start()`` result other than busy."""
    cls = _START_ERRORS.get(code)
    if cls is None:
        return StartError(message, code, cause)
    return cls(message, cause=cause)
