"""Holding Ctrl-C while a job's slot changes hands.

Python raises KeyboardInterrupt in the main thread at almost any bytecode,
including the one between a C call's return and the store of what it
returned. A job id lost that way keeps its slot taken for good, and the
worker goes on writing the GIF. So while a conversion runs in the main
thread, SIGINT goes to a handler that only records it, and the conversion
hands it to the previous handler at points where it can clean up: between
polls, and once its slot is freed. Around the start and free calls SIGINT
is also blocked for the thread, so the library's worker threads, which
inherit the mask, never take it.

Blocking alone would not do: a SIGINT sent to the whole process goes to
any other thread that does not block it, whose C handler then makes the
main thread raise at its next bytecode all the same.
"""

from __future__ import annotations

import contextlib
import signal
import threading
from types import FrameType
from typing import Any, Callable, Iterator, List, Optional, Tuple

_Handler = Callable[[int, Optional[FrameType]], Any]


class Hold:
    """Ctrl-C held for the length of a ``with held()`` block."""

    def __init__(self, previous: Optional[_Handler]) -> None:
        self._previous = previous
        self._pending: List[Tuple[int, Optional[FrameType]]] = []

    @property
    def pending(self) -> bool:
        """True when a SIGINT came and has not been handed on."""
        return bool(self._pending)

    def record(self, signum: int, frame: Optional[FrameType]) -> None:
        self._pending.append((signum, frame))

    def deliver(self) -> None:
        """Hand every SIGINT held so far to the handler it was meant for,
        which raises KeyboardInterrupt unless the host installed another."""
        while self._pending:
            signum, frame = self._pending.pop(0)
            if self._previous is not None:
                self._previous(signum, frame)


_NO_HOLD = Hold(None)
_current: Optional[Hold] = None


def _holdable() -> Optional[_Handler]:
    # Only the main thread runs signal handlers, and only a Python-level
    # handler can be taken over.
    if threading.current_thread() is not threading.main_thread():
        return None
    handler = signal.getsignal(signal.SIGINT)
    return handler if callable(handler) else None


@contextlib.contextmanager
def held() -> Iterator[Hold]:
    """Hold SIGINT in the main thread until the block ends, then hand on
    what came. Nested blocks share the outer one's hold; elsewhere than the
    main thread the hold does nothing, as no KeyboardInterrupt comes there."""
    global _current
    if _current is not None and threading.current_thread() is threading.main_thread():
        yield _current
        return
    previous = _holdable()
    if previous is None:
        yield _NO_HOLD
        return
    hold = Hold(previous)
    try:
        signal.signal(signal.SIGINT, hold.record)
    except ValueError:  # the main thread of a subinterpreter: no handlers here
        yield _NO_HOLD
        return
    _current = hold
    try:
        yield hold
    finally:
        _current = None
        signal.signal(signal.SIGINT, previous)
        hold.deliver()


@contextlib.contextmanager
def blocked() -> Iterator[None]:
    """Block SIGINT for this thread, and for the threads it starts, while
    the block runs."""
    previous = signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})
    try:
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, previous)


def reset_after_fork() -> None:
    """A forked child's main thread is the one that forked; a hold of the
    parent's main thread is not its own."""
    global _current
    _current = None
