"""Waiting for one of the library's two slots, first come first served.

The module counts the slots its own jobs hold. A caller takes a permit
before it starts a job and gives it back once the job's slot is freed (or
the start failed); when none is free it queues, and a freed permit goes to
the longest waiting caller, threads and asyncio tasks alike. A waiter that
times out or is cancelled leaves the queue, and a permit it was granted
meanwhile passes on.

The library may still refuse a start as busy under a permit: then another
user of the library in this process (a C extension, a second binding)
holds the slots. Nothing tells when those come free, so the permit's holder
tries again every ``FOREIGN_RETRY`` seconds, keeping its place, for at most
``FOREIGN_WAIT`` seconds.
"""

from __future__ import annotations

import asyncio
import collections
import threading
import time
from typing import Callable, Deque, Optional

from ._errors import BusyError, JobCancelledError, SlotTimeoutError
from ._interrupts import Hold
from ._rules import LIMITS, refusal_text

MAX_JOBS: int = LIMITS["max_jobs"]
# How long a waiter sleeps between looks at its cancel event and at Ctrl-C.
WAKE_INTERVAL = 0.05
FOREIGN_RETRY = 0.25
FOREIGN_WAIT = 30.0


class Waiter:
    """One caller's place in the queue; ``wake`` returns False when the
    caller can no longer be told (its event loop is closed)."""

    def __init__(self, wake: Callable[[], bool]) -> None:
        self.granted = False
        self._wake = wake

    def grant(self) -> bool:
        self.granted = True
        return self._wake()


class Slots:
    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._held = 0
        self._queue: Deque[Waiter] = collections.deque()

    @property
    def held(self) -> int:
        """Permits out: slots this module's jobs hold or are starting in."""
        return self._held

    def try_take(self) -> bool:
        """Take a permit if one is free and nobody waits before us."""
        with self._lock:
            if self._held < MAX_JOBS and not self._queue:
                self._held += 1
                return True
            return False

    def enqueue(self, waiter: Waiter) -> None:
        with self._lock:
            if self._held < MAX_JOBS and not self._queue:
                self._held += 1
                waiter.granted = True
            else:
                self._queue.append(waiter)

    def withdraw(self, waiter: Waiter) -> None:
        """Leave the queue; a permit granted meanwhile is given back."""
        with self._lock:
            if not waiter.granted:
                self._queue.remove(waiter)
                return
        self.give_back()

    def give_back(self) -> None:
        """Return a permit: to the longest waiting caller if there is one."""
        with self._lock:
            while self._queue:
                if self._queue.popleft().grant():
                    return
            self._held -= 1


_slots = Slots()


def slots() -> Slots:
    return _slots


def reset_after_fork() -> None:
    """A forked child holds none of its parent's slots, and its parent's
    waiters are not its own."""
    global _slots
    _slots = Slots()


def _deadline(timeout: Optional[float]) -> Optional[float]:
    if timeout is None:
        return None
    if timeout < 0:
        raise ValueError("timeout must not be negative")
    return time.monotonic() + timeout


def _no_slot(timeout: Optional[float]) -> BusyError:
    if timeout is None:
        return BusyError(refusal_text("busy", {}) + " (asked not to wait)")
    return SlotTimeoutError(refusal_text("busy", {}) + f"; none came free within {timeout:g} s")


def check_waiting(hold: Hold, cancel: Optional[threading.Event]) -> None:
    """Raise what stops a wait: Ctrl-C held so far, or the cancel event."""
    hold.deliver()
    if cancel is not None and cancel.is_set():
        raise JobCancelledError("the conversion was cancelled while it waited for a slot")


def take(wait: bool, timeout: Optional[float], hold: Hold,
         cancel: Optional[threading.Event] = None) -> None:
    """Take a permit, waiting for one in turn unless ``wait`` is false.

    Raises BusyError when none is free and ``wait`` is false, SlotTimeoutError when
    none came within ``timeout`` seconds, JobCancelledError when ``cancel`` is set
    and KeyboardInterrupt on Ctrl-C while waiting."""
    deadline = _deadline(timeout)
    check_waiting(hold, cancel)
    queue = _slots
    if queue.try_take():
        return
    if not wait:
        raise _no_slot(None)
    woken = threading.Event()

    def wake() -> bool:
        woken.set()
        return True

    waiter = Waiter(wake)
    queue.enqueue(waiter)
    try:
        while not waiter.granted:
            check_waiting(hold, cancel)
            pause = WAKE_INTERVAL
            if deadline is not None:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise _no_slot(timeout)
                pause = min(pause, left)
            woken.wait(pause)
    except BaseException:
        queue.withdraw(waiter)
        raise


async def take_async(wait: bool, timeout: Optional[float]) -> None:
    """``take`` for a coroutine: cancelling the task leaves the queue."""
    deadline = _deadline(timeout)
    queue = _slots
    if queue.try_take():
        return
    if not wait:
        raise _no_slot(None)
    loop = asyncio.get_running_loop()
    granted = loop.create_future()

    def wake() -> bool:
        def settle() -> None:
            if not granted.done():
                granted.set_result(None)
        try:
            loop.call_soon_threadsafe(settle)
        except RuntimeError:  # the loop is closed; nobody waits any more
            return False
        return True

    waiter = Waiter(wake)
    queue.enqueue(waiter)
    try:
        if not waiter.granted:
            left = None if deadline is None else max(deadline - time.monotonic(), 0.0)
            try:
                await asyncio.wait_for(asyncio.shield(granted), left)
            except asyncio.TimeoutError:
                if not waiter.granted:
                    raise _no_slot(timeout) from None
    except BaseException:
        queue.withdraw(waiter)
        raise


def start_with_retries(start: Callable[[], int], busy_code: int, hold: Hold,
                       cancel: Optional[threading.Event], wait: bool,
                       timeout: Optional[float], began: float) -> int:
    """Call ``start`` under a permit; while it reports busy, the slots are
    another user's: try again in a while, bounded by ``FOREIGN_WAIT`` and
    by ``timeout`` seconds from ``began``. Returns what ``start`` last
    returned."""
    first = time.monotonic()
    while True:
        code = start()
        if code != busy_code or not wait:
            if code == busy_code:
                raise BusyError(refusal_text("busy_foreign", {}), cause="busy_foreign")
            return code
        now = time.monotonic()
        waited = now - first
        if timeout is not None and now - began >= timeout:
            raise SlotTimeoutError(refusal_text("busy_foreign", {})
                              + f"; none came free within {timeout:g} s")
        if waited >= FOREIGN_WAIT:
            raise BusyError(refusal_text("busy_foreign", {}) + f", and stayed so for {waited:.1f} s",
                       cause="busy_foreign")
        end = now + min(FOREIGN_RETRY, FOREIGN_WAIT - waited)
        if timeout is not None:
            end = min(end, began + timeout)
        while time.monotonic() < end:
            check_waiting(hold, cancel)
            time.sleep(min(WAKE_INTERVAL, max(end - time.monotonic(), 0.0)))
