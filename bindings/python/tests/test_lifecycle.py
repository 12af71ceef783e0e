"""Slots are never lost: Ctrl-C at any moment, dropped jobs, fork, asyncio
cancellation, and waiting in turn for a slot."""

from __future__ import annotations

import asyncio
import ctypes
import gc
import json
import os
import subprocess
import sys
import threading
import time
import unittest
import warnings
from typing import Any, Dict, List, Optional

import vorlo
from vorlo import _native, _slots

from support import LONG_VIDEO, SHORT_VIDEO, fixture, gif_screen, scratch_dir

RAW_H264 = "raw.h264"  # no container: vorlo_start reads it through to find its end


def assert_slots_free(case: unittest.TestCase) -> None:
    """Both slots can be taken at once, without waiting."""
    directory = scratch_dir(case)
    source = fixture(SHORT_VIDEO)
    with vorlo.Job(source, os.path.join(directory, "a.gif"), end=0.5) as first:
        with vorlo.Job(source, os.path.join(directory, "b.gif"), end=0.5) as second:
            case.assertEqual({first.id, second.id}, {0, 1})


# Runs one convert() in a fresh interpreter with a SIGINT at the chosen
# moment, then says what came of it: the exception, the library's view of
# both slots once a leaked job would have finished, and the files left.
CTRL_C_HOST = r"""
import json, os, signal, sys, threading, time
import vorlo
from vorlo import _native

source, long_source, directory, moment = sys.argv[1:5]
output = os.path.join(directory, "out.gif")
real = _native._lib
main = threading.main_thread().ident

def to_main_thread():
    signal.pthread_kill(main, signal.SIGINT)

def to_process_from_another_thread():
    # As a terminal sends it: to the whole process, here taken by a thread
    # that does not block it.
    sender = threading.Thread(target=os.kill, args=(os.getpid(), signal.SIGINT))
    sender.start()
    sender.join()

class Library:
    # The real library, with the interrupt injected around one call.
    def __getattr__(self, name):
        return getattr(real, name)

def after(call, interrupt):
    def wrapped(*args):
        result = call(*args)
        interrupt()
        return result
    return wrapped

def before(call, interrupt):
    def wrapped(*args):
        interrupt()
        return call(*args)
    return wrapped

lib = Library()
held = []
request = dict(end=30.0, width=640)
progress = None
sent = moment.split(": ")[1]
send = to_main_thread if sent == "to the main thread" else to_process_from_another_thread

if moment.startswith("start returns"):
    lib.vorlo_start = after(real.vorlo_start, send)
    request = {}
elif moment.startswith("waiting for a slot"):
    elsewhere = directory + "-held"
    os.mkdir(elsewhere)
    held = [vorlo.Job(long_source, os.path.join(elsewhere, f"{i}.gif"), end=30.0)
            for i in range(2)]
    threading.Timer(0.3, send).start()
elif moment.startswith("close after a first Ctrl-C"):
    source = long_source
    lib.vorlo_free = before(real.vorlo_free, send)
    def progress(report):
        if report["state"] == vorlo.State.RUNNING and not getattr(progress, "sent", False):
            progress.sent = True
            to_main_thread()
elif moment.startswith("close of a done job"):
    lib.vorlo_free = before(real.vorlo_free, send)
    request = {}
_native._lib = lib

try:
    vorlo.convert(source, output, progress=progress, **request)
    raised = None
except BaseException as error:
    raised = type(error).__name__
_native._lib = real
for job in held:
    job.close()
time.sleep(1.0)  # a job whose id was lost would write its GIF meanwhile
print(json.dumps({"raised": raised, "slots": [real.vorlo_status(i) for i in (0, 1)],
                  "files": sorted(os.listdir(directory))}))
"""


class CtrlCTest(unittest.TestCase):
    def test_ctrl_c_at_each_moment_of_convert(self) -> None:
        to_main, to_process = "to the main thread", "to the process from another thread"
        # moment, files left
        cases = [
            (f"start returns: {to_main}", []),
            (f"start returns: {to_process}", []),
            (f"waiting for a slot: {to_process}", []),
            (f"close after a first Ctrl-C: {to_main}", []),
            (f"close after a first Ctrl-C: {to_process}", []),
            # The library had finished the GIF: too late to take it back.
            (f"close of a done job: {to_main}", ["out.gif"]),
        ]
        for moment, files in cases:
            with self.subTest(moment):
                directory = os.path.join(scratch_dir(self), "out")
                os.mkdir(directory)
                done = subprocess.run(
                    [sys.executable, "-c", CTRL_C_HOST, fixture(RAW_H264), fixture(LONG_VIDEO),
                     directory, moment],
                    capture_output=True, text=True, timeout=120)
                self.assertEqual(done.returncode, 0, done.stderr)
                seen = json.loads(done.stdout)
                self.assertEqual(seen, {"raised": "KeyboardInterrupt", "slots": [-1, -1],
                                        "files": files}, done.stderr)


class DroppedJobTest(unittest.TestCase):
    def test_a_collected_job_frees_its_slot(self) -> None:
        # name, request, wait for the end first, files left
        cases = [
            ("running", dict(source=LONG_VIDEO, end=30.0, width=640), False, []),
            ("done", dict(source=SHORT_VIDEO, end=0.5, width=96), True, ["dropped.gif"]),
        ]
        for name, request, finish, files in cases:
            with self.subTest(name):
                directory = scratch_dir(self)
                job: Optional[vorlo.Job] = vorlo.Job(
                    fixture(str(request.pop("source"))), os.path.join(directory, "dropped.gif"),
                    **request)  # type: ignore[arg-type]
                assert job is not None
                if finish:
                    self.assertEqual(job.wait(timeout=60), vorlo.State.DONE)
                job.cycle = job  # type: ignore[attr-defined]  # only the collector frees it
                with warnings.catch_warnings(record=True) as warned:
                    warnings.simplefilter("always")
                    job = None
                    gc.collect()
                self.assertTrue(any(w.category is ResourceWarning for w in warned), warned)
                # The freeing thread gives the slot to whoever waits for it.
                others = scratch_dir(self)
                source = fixture(SHORT_VIDEO)
                with vorlo.Job(source, os.path.join(others, "a.gif"), end=0.5, wait=True,
                               timeout=30), \
                     vorlo.Job(source, os.path.join(others, "b.gif"), end=0.5, wait=True,
                               timeout=30):
                    pass
                self.assertEqual(sorted(os.listdir(directory)), files)
                self.assertEqual([_native.status(i) for i in (0, 1)], [-1, -1])


class ForkTest(unittest.TestCase):
    def test_child_forked_while_the_parent_holds_both_slots(self) -> None:
        directory = scratch_dir(self)
        held = [vorlo.Job(fixture(LONG_VIDEO), os.path.join(directory, f"{i}.gif"), end=20.0,
                          width=320) for i in range(2)]
        for job in held:
            self.addCleanup(job.close)
        # Forked once both jobs decode, past opening their codecs: FFmpeg
        # 4.3 opens some codecs under a lock of its own, which a child
        # forked while another thread holds it would wait for forever.
        deadline = time.monotonic() + 60
        while (any(job.progress()["processed_ms"] == 0 for job in held) and
               time.monotonic() < deadline):
            time.sleep(0.005)
        reading, writing = os.pipe()
        pid = os.fork()
        if pid == 0:  # the child: report, and never return into the test runner
            try:
                os.close(reading)
                report: Dict[str, Any] = {"parents_closed": [job.closed for job in held]}
                try:
                    held[0].status()
                    report["parent_status"] = "answered"
                except vorlo.Error:
                    report["parent_status"] = "refused"
                held[0].close()  # must not free anything of the child's
                output = os.path.join(directory, "child.gif")
                result = vorlo.convert(fixture(SHORT_VIDEO), output, end=1.0, width=96,
                                       timeout=30)
                report["converted"] = gif_screen(output)[0].decode() == "GIF89a" and result.ok
                with vorlo.Job(fixture(SHORT_VIDEO), output + ".a", end=0.5) as a, \
                     vorlo.Job(fixture(SHORT_VIDEO), output + ".b", end=0.5) as b:
                    report["both_slots"] = sorted([a.id, b.id])
                os.write(writing, json.dumps(report).encode())
            except BaseException as error:
                os.write(writing, json.dumps({"error": repr(error)}).encode())
            finally:
                os._exit(0)
        os.close(writing)
        with os.fdopen(reading, "rb") as pipe:
            text = pipe.read()
        os.waitpid(pid, 0)
        self.assertEqual(json.loads(text), {"parents_closed": [True, True],
                                            "parent_status": "refused", "converted": True,
                                            "both_slots": [0, 1]})
        # The parent's jobs went on, untouched by the child.
        for job in held:
            self.assertIn(job.status(), (vorlo.State.PENDING, vorlo.State.RUNNING,
                                         vorlo.State.DONE))
        self.assertEqual(held[0].wait(timeout=120), vorlo.State.DONE)


class AsyncTest(unittest.TestCase):
    def test_wait_for_timeout_cancels_the_job_and_frees_the_slot(self) -> None:
        directory = scratch_dir(self)
        output = os.path.join(directory, "late.gif")

        async def main() -> List[int]:
            began = time.monotonic()
            with self.assertRaises(asyncio.TimeoutError):
                await asyncio.wait_for(
                    vorlo.convert_async(fixture(LONG_VIDEO), output, end=30.0, width=640), 0.5)
            self.assertLess(time.monotonic() - began, 10.0)
            # Freed by the time the task has ended, not later.
            return [_native.status(i) for i in (0, 1)]

        self.assertEqual(asyncio.run(main()), [-1, -1])
        self.assertEqual(os.listdir(directory), [])
        assert_slots_free(self)

    def test_tasks_wait_in_turn_and_a_cancelled_waiter_leaves_the_queue(self) -> None:
        directory = scratch_dir(self)
        source = fixture(SHORT_VIDEO)

        async def main() -> List[Any]:
            held = [vorlo.Job(fixture(LONG_VIDEO), os.path.join(directory, f"held{i}.gif"),
                              end=30.0) for i in range(2)]
            waiter = asyncio.ensure_future(
                vorlo.convert_async(source, os.path.join(directory, "never.gif")))
            await asyncio.sleep(0.3)
            self.assertFalse(waiter.done())
            waiter.cancel()
            with self.assertRaises(asyncio.CancelledError):
                await waiter
            reports: List[Dict[str, Any]] = []
            tasks = [asyncio.ensure_future(
                vorlo.convert_async(source, os.path.join(directory, f"{i}.gif"), end=1.0,
                                    width=96, progress=reports.append)) for i in range(4)]
            await asyncio.sleep(0.2)
            for job in held:
                job.close()
            results = await asyncio.gather(*tasks)
            self.assertTrue(reports)
            self.assertEqual(reports[-1]["state"], vorlo.State.DONE)
            return [result.ok for result in results]

        self.assertEqual(asyncio.run(main()), [True] * 4)
        self.assertEqual(sorted(os.listdir(directory)), [f"{i}.gif" for i in range(4)])
        assert_slots_free(self)


class SlotWaitTest(unittest.TestCase):
    def setUp(self) -> None:
        self.directory = scratch_dir(self)

    def hold_both(self) -> List[vorlo.Job]:
        held = [vorlo.Job(fixture(LONG_VIDEO), os.path.join(self.directory, f"held{i}.gif"),
                          end=30.0) for i in range(2)]
        for job in held:
            self.addCleanup(job.close)
        return held

    def test_refusals_while_both_slots_are_taken(self) -> None:
        self.hold_both()
        cancel = threading.Event()
        # name, options, error, standard family, least and most seconds
        cases = [
            ("asked not to wait", dict(wait=False), vorlo.Busy, BlockingIOError, 0.0, 2.0),
            ("timeout", dict(timeout=0.4), vorlo.SlotTimeout, TimeoutError, 0.4, 3.0),
            ("cancel event", dict(cancel=cancel), vorlo.Cancelled, vorlo.Error, 0.3, 3.0),
        ]
        for name, options, error, family, least, most in cases:
            with self.subTest(name):
                output = os.path.join(self.directory, "c.gif")
                began = time.monotonic()
                if "cancel" in options:
                    threading.Timer(0.3, cancel.set).start()
                with self.assertRaises(error) as caught:
                    vorlo.convert(fixture(SHORT_VIDEO), output, **options)  # type: ignore[arg-type]
                took = time.monotonic() - began
                self.assertIsInstance(caught.exception, family)
                self.assertGreaterEqual(took, least)
                self.assertLess(took, most)
                self.assertFalse(os.path.exists(output))

    def test_waiters_get_slots_first_come_first_served(self) -> None:
        held = self.hold_both()
        began: Dict[int, float] = {}
        failures: List[BaseException] = []

        def convert(index: int) -> None:
            def first_report(report: Dict[str, Any]) -> None:
                began.setdefault(index, time.monotonic())
            try:
                vorlo.convert(fixture(LONG_VIDEO), os.path.join(self.directory, f"{index}.gif"),
                              end=1.0, width=96, progress=first_report)
            except BaseException as error:  # reported by the main thread
                failures.append(error)

        threads = []
        for index in range(3):
            threads.append(threading.Thread(target=convert, args=(index,)))
            threads[-1].start()
            # Each queues before the next one comes.
            deadline = time.monotonic() + 10
            while len(_slots.slots()._queue) < index + 1 and time.monotonic() < deadline:
                time.sleep(0.01)
        # One slot comes free: the three take it one after another, in the
        # order they came.
        held[0].close()
        for thread in threads:
            thread.join(timeout=120)
        self.assertEqual(failures, [])
        self.assertEqual(sorted(began, key=began.__getitem__), [0, 1, 2])

    def test_slots_held_by_another_user_of_the_library(self) -> None:
        other = ctypes.CDLL(vorlo.library_path)
        other.vorlo_start.restype = ctypes.c_int32
        other.vorlo_start.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int64,
                                      ctypes.c_int64, ctypes.c_int32, ctypes.c_int32]
        theirs = [other.vorlo_start(os.fsencode(fixture(LONG_VIDEO)),
                                    os.fsencode(os.path.join(self.directory, f"theirs{i}.gif")),
                                    0, 30000, 0, 0) for i in range(2)]
        self.assertEqual(sorted(theirs), [0, 1])
        freed: List[int] = []

        def free_theirs() -> None:
            for job_id in theirs:
                if job_id not in freed:
                    freed.append(job_id)
                    other.vorlo_free(job_id)

        self.addCleanup(free_theirs)
        output = os.path.join(self.directory, "ours.gif")
        real_wait = _slots.FOREIGN_WAIT
        self.addCleanup(setattr, _slots, "FOREIGN_WAIT", real_wait)
        _slots.FOREIGN_WAIT = 0.6
        # name, options, error, least and most seconds
        cases = [
            ("not waiting", dict(wait=False), vorlo.Busy, 0.0, 2.0),
            ("timeout within the bound", dict(timeout=0.3), vorlo.SlotTimeout, 0.3, 3.0),
            ("the bound", {}, vorlo.Busy, 0.6, 3.0),
        ]
        for name, options, error, least, most in cases:
            with self.subTest(name):
                began = time.monotonic()
                with self.assertRaises(error) as caught:
                    vorlo.convert(fixture(SHORT_VIDEO), output, **options)  # type: ignore[arg-type]
                took = time.monotonic() - began
                self.assertIn("another user of the library", str(caught.exception))
                self.assertGreaterEqual(took, least)
                self.assertLess(took, most)
        # Freed while we wait: the conversion goes ahead.
        _slots.FOREIGN_WAIT = real_wait
        threading.Timer(0.5, lambda: (freed.append(theirs[0]), other.vorlo_free(theirs[0]))).start()
        result = vorlo.convert(fixture(SHORT_VIDEO), output, end=0.5, width=96, timeout=30)
        self.assertTrue(result.ok)


class LateCancelTest(unittest.TestCase):
    """After the library ended a job as done, a cancel is too late and the
    GIF stays where the job wrote it."""

    def test_cancel_after_done(self) -> None:
        directory = scratch_dir(self)
        output = os.path.join(directory, "kept.gif")
        with vorlo.Job(fixture(SHORT_VIDEO), output, end=0.5, width=96) as job:
            self.assertEqual(job.wait(timeout=60), vorlo.State.DONE)
            self.assertIs(job.cancel(), False)
            self.assertIs(job.result().ok, True)
        self.assertEqual(gif_screen(output)[0], b"GIF89a")

    def test_cancel_event_set_by_the_final_report(self) -> None:
        directory = scratch_dir(self)
        output = os.path.join(directory, "kept.gif")
        cancel = threading.Event()

        def cancel_at_the_end(report: Dict[str, Any]) -> None:
            if report["state"] == vorlo.State.DONE:
                cancel.set()

        result = vorlo.convert(fixture(SHORT_VIDEO), output, end=0.5, width=96,
                               progress=cancel_at_the_end, cancel=cancel)
        self.assertTrue(cancel.is_set())
        self.assertIs(result.ok, True)
        self.assertIs(result.cancel_too_late, True)
        self.assertEqual(os.listdir(directory), ["kept.gif"])

    def test_task_cancelled_once_done_returns_the_result(self) -> None:
        directory = scratch_dir(self)
        output = os.path.join(directory, "kept.gif")

        asked: List[bool] = []

        async def main() -> vorlo.Result:
            task: "asyncio.Task[vorlo.Result]"

            def cancel_at_the_end(report: Dict[str, Any]) -> None:
                if report["state"] == vorlo.State.DONE:
                    asked.append(task.cancel())

            task = asyncio.ensure_future(vorlo.convert_async(
                fixture(SHORT_VIDEO), output, end=0.5, width=96, progress=cancel_at_the_end))
            return await task

        result = asyncio.run(main())
        self.assertEqual(asked, [True], "the task had ended before the cancel")
        self.assertIs(result.ok, True)
        self.assertIs(result.cancel_too_late, True)
        self.assertEqual(os.listdir(directory), ["kept.gif"])

    def test_nothing_is_removed_that_another_directory_holds(self) -> None:
        # A relative output, and the host changing directory before the
        # cancel and the free: the file of that name there is not the job's.
        # name, source, request, wait for the end first, left where it ran
        cases = [
            ("done, then a late cancel", SHORT_VIDEO, dict(end=0.5, width=96), True,
             ["clip.gif"]),
            ("cancelled while running", LONG_VIDEO, dict(end=30.0, width=640), False, []),
        ]
        here = os.getcwd()
        self.addCleanup(os.chdir, here)
        for name, source, request, finish, left in cases:
            with self.subTest(name):
                ran, other = scratch_dir(self), scratch_dir(self)
                with open(os.path.join(other, "clip.gif"), "wb") as theirs:
                    theirs.write(b"not the job's")
                os.chdir(ran)
                job = vorlo.Job(fixture(source), "clip.gif", **request)  # type: ignore[arg-type]
                if finish:
                    self.assertEqual(job.wait(timeout=60), vorlo.State.DONE)
                os.chdir(other)
                self.assertIs(job.cancel(), not finish)
                job.close()
                os.chdir(here)
                with open(os.path.join(other, "clip.gif"), "rb") as theirs:
                    self.assertEqual(theirs.read(), b"not the job's")
                self.assertEqual(os.listdir(ran), left)

if __name__ == "__main__":
    unittest.main()
