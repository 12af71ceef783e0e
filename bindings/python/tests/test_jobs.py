"""vorlo.Job, the two slots, and sharing the library between threads."""

from __future__ import annotations

import os
import threading
import time
import unittest
from typing import Any, Dict, List

import vorlo
from vorlo import _jobs, _native

from support import LONG_VIDEO, SHORT_VIDEO, fixture, gif_screen, scratch_dir



class JobTest(unittest.TestCase):
    def setUp(self) -> None:
        self.directory = scratch_dir(self)

    def output(self, name: str) -> str:
        return os.path.join(self.directory, name)

    def long_job(self, name: str) -> vorlo.Job:
        job = vorlo.Job(fixture(LONG_VIDEO), self.output(name), end=30.0, width=640)
        self.addCleanup(job.close)
        return job

    def test_third_job_is_busy_until_a_slot_is_freed(self) -> None:
        first, second = self.long_job("a.gif"), self.long_job("b.gif")
        self.assertEqual({first.id, second.id}, {0, 1})
        with self.assertRaises(vorlo.Busy) as caught:
            vorlo.Job(fixture(SHORT_VIDEO), self.output("c.gif"))
        self.assertEqual(caught.exception.code, -2)
        freed = first.id
        first.close()
        third = self.long_job("c.gif")
        self.assertEqual(third.id, freed)
        self.assertIn(second.status(), (vorlo.State.PENDING, vorlo.State.RUNNING))

    def test_second_job_for_an_output_being_written_is_output_busy(self) -> None:
        self.long_job("a.gif")
        with self.assertRaises(vorlo.OutputBusy) as caught:
            vorlo.Job(fixture(SHORT_VIDEO), self.output("a.gif"))
        refused = caught.exception
        self.assertEqual((refused.code, refused.cause), (-6, "output_busy"))
        self.assertEqual(str(refused),
                         "output busy: a job in the other slot is still writing output")

    def test_leaving_the_block_frees_the_slot_also_on_an_exception(self) -> None:
        with self.assertRaises(RuntimeError):
            with vorlo.Job(fixture(LONG_VIDEO), self.output("raised.gif"), end=30.0) as job:
                slot = job.id
                raise RuntimeError("host failure")
        self.assertTrue(job.closed)
        self.assertEqual(_native.status(slot), vorlo.State.INVALID)
        self.assertEqual(os.listdir(self.directory), [])
        self.assertEqual({self.long_job("a.gif").id, self.long_job("b.gif").id}, {0, 1})

    def test_polling_a_done_job(self) -> None:
        output = self.output("done.gif")
        with vorlo.Job(fixture(SHORT_VIDEO), output, end=1.0, width=96) as job:
            self.assertEqual(job.wait(timeout=60), vorlo.State.DONE)
            self.assertEqual(job.status(), vorlo.State.DONE)
            self.assertEqual(job.progress()["percent"], 100.0)
            result = job.result()
        self.assertIs(result.ok, True)
        self.assertEqual(gif_screen(output), (b"GIF89a", result.width, result.height))

    def test_cancelled_job(self) -> None:
        job = self.long_job("cancelled.gif")
        job.cancel()
        self.assertEqual(job.wait(timeout=60), vorlo.State.CANCELLED)
        self.assertEqual(job.progress()["state"], vorlo.State.CANCELLED)
        with self.assertRaises(vorlo.Cancelled):
            job.result()
        job.close()
        self.assertEqual(os.listdir(self.directory), [])

    def test_running_job(self) -> None:
        job = self.long_job("running.gif")
        began = time.monotonic()
        self.assertEqual(job.wait(timeout=0.3), vorlo.State.RUNNING)
        self.assertLess(time.monotonic() - began, 2.0)
        snapshot = job.result()
        self.assertIs(snapshot.ok, False)
        self.assertIn(snapshot.state, (vorlo.State.PENDING, vorlo.State.RUNNING))

    def test_closed_job_refuses_calls(self) -> None:
        job = vorlo.Job(fixture(SHORT_VIDEO), self.output("closed.gif"), end=0.5)
        job.close()
        job.close()
        for name, call in [
            ("status", job.status),
            ("progress", job.progress),
            ("cancel", job.cancel),
            ("wait", job.wait),
            ("result", job.result),
        ]:
            with self.subTest(name):
                with self.assertRaises(vorlo.Error):
                    call()


class ThreadsTest(unittest.TestCase):
    def setUp(self) -> None:
        self.directory = scratch_dir(self)

    def test_two_threads_convert_at_once(self) -> None:
        outcomes: Dict[int, Any] = {}
        spans: Dict[int, List[float]] = {0: [], 1: []}

        def work(index: int) -> None:
            output = os.path.join(self.directory, f"thread-{index}.gif")
            try:
                outcomes[index] = (
                    vorlo.convert(
                        fixture(LONG_VIDEO),
                        output,
                        end=6.0,
                        width=320,
                        progress=lambda _: spans[index].append(time.monotonic()),
                    ),
                    output,
                )
            except BaseException as error:  # reported by the main thread
                outcomes[index] = error

        threads = [threading.Thread(target=work, args=(index,)) for index in (0, 1)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(timeout=300)
        for index in (0, 1):
            outcome = outcomes.get(index)
            self.assertIsInstance(outcome, tuple, f"thread {index}: {outcome!r}")
            result, output = outcome
            self.assertEqual(gif_screen(output), (b"GIF89a", result.width, result.height))
        # Each conversion reported before the other had ended.
        self.assertLess(max(spans[0][0], spans[1][0]), min(spans[0][-1], spans[1][-1]))

    def test_probes_from_many_threads_while_jobs_run(self) -> None:
        failures: List[BaseException] = []
        source = fixture(SHORT_VIDEO)

        def probe_repeatedly() -> None:
            try:
                for _ in range(15):
                    streams = vorlo.probe(source)["streams"]
                    if not any(stream["type"] == "video" for stream in streams):
                        raise AssertionError(f"no video stream in {streams}")
            except BaseException as error:  # reported by the main thread
                failures.append(error)

        jobs = [vorlo.Job(fixture(LONG_VIDEO), os.path.join(self.directory, f"{i}.gif"), end=10.0)
                for i in range(2)]
        for job in jobs:
            self.addCleanup(job.close)
        threads = [threading.Thread(target=probe_repeatedly) for _ in range(4)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(timeout=300)
        self.assertEqual(failures, [])

    def test_polling_sleeps_without_the_library_lock(self) -> None:
        held_while_sleeping: List[bool] = []
        real_sleep = _jobs._sleep

        def observed_sleep(seconds: float) -> None:
            held_while_sleeping.append(_native.LOCK.locked())
            real_sleep(seconds)

        _jobs._sleep = observed_sleep
        self.addCleanup(setattr, _jobs, "_sleep", real_sleep)
        output = os.path.join(self.directory, "sleepy.gif")
        vorlo.convert(fixture(LONG_VIDEO), output, end=3.0, width=160, progress=lambda _: None)
        self.assertTrue(held_while_sleeping, "the conversion ended before any poll slept")
        self.assertNotIn(True, held_while_sleeping)


if __name__ == "__main__":
    unittest.main()
