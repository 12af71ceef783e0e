"""A small program as a user of the package writes it; only type-checked."""

from __future__ import annotations

import asyncio
import threading
from pathlib import Path
from typing import Any, Dict, List, Optional

import vorlo


def show(report: Dict[str, Any]) -> Optional[bool]:
    print(f"{report['phase']} {report['overall']:.1f}")
    return None


def make_clip(source: Path, target: Path, stop: threading.Event) -> Optional[int]:
    try:
        result: vorlo.Result = vorlo.convert(source, target, start=1.5, end=4.0, width=320,
                                             fps=12, progress=show, timeout=30.0, cancel=stop)
    except FileNotFoundError as missing:
        print("no such input:", missing.filename)
        return None
    except ValueError as refused:
        print("bad request:", refused)
        return None
    except vorlo.SlotTimeoutError:
        return None
    except IsADirectoryError as directory:
        print("the output is a directory:", directory.filename)
        return None
    except vorlo.Error as error:
        print("no GIF:", error)
        return None
    if result.cancel_too_late:
        print("stopped too late, the GIF stays")
    return result.out_size_bytes


def poll(source: str) -> vorlo.State:
    with vorlo.Job(source, b"out.gif", end=2.0, wait=True, timeout=5) as job:
        state = job.wait(timeout=10.0)
        if not job.cancel():
            print("too late, the GIF stays")
        slot: int = job.id
        print(slot, job.progress()["percent"])
        now: vorlo.State = job.status()
        print(now.name)
        return state


async def many(sources: List[str]) -> List[int]:
    results = await asyncio.gather(*(vorlo.convert_async(s, s + ".gif", width=96)
                                     for s in sources))
    return [result.frames for result in results]


def describe(path: str) -> float:
    report: vorlo.ProbeReport = vorlo.probe(path)
    duration: float = report["duration_ms"] / 1000.0
    pictures = [s for s in report["streams"] if s["type"] == "video"]
    rate: float = pictures[0]["fps"] if pictures else 0.0
    short: vorlo.Result = vorlo.convert(path, "short.gif", start=1.0, duration=2.5)
    return duration + rate + short.duration_ms + vorlo.MAX_SEGMENT_SECONDS


print(vorlo.version(), vorlo.library_path)
