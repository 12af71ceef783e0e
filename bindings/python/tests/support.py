"""Helpers shared by the binding's tests: fixtures, scratch dirs, GIF headers."""

from __future__ import annotations

import os
import struct
import tempfile
import unittest
from typing import Tuple

FIXTURES_ENV = "VORLO_FIXTURES"

# Media written by tests/make_fixtures.sh (the CTest fixture "media").
SHORT_VIDEO = "short.mkv"  # 320x180, 3 s
LONG_VIDEO = "slow.mkv"  # 1280x720, 60 s, seconds to convert
VIDEO_ENDS_EARLY = "video_ends_early.mkv"  # 5 s, of which only the first 2 s have video
AUDIO_ONLY = ("audio_only.m4a", "audio_only.wav")
NOT_MEDIA = ("not_media.txt", "empty.bin")

VIDEO_ENDS_EARLY_SILENT_SEGMENT = (3.0, 5.0)  # seconds with audio, no video


def fixture(name: str) -> str:
    """Path of a media fixture; skips when the fixtures dir is not given."""
    directory = os.environ.get(FIXTURES_ENV)
    if not directory:
        raise unittest.SkipTest(f"{FIXTURES_ENV} is not set; run the tests through CTest")
    path = os.path.join(directory, name)
    if not os.path.isfile(path):
        raise AssertionError(f"fixture {path} is missing; tests/make_fixtures.sh should write it")
    return path


def scratch_dir(case: unittest.TestCase) -> str:
    """A fresh directory removed when the test ends."""
    holder = tempfile.TemporaryDirectory(prefix="vorlo-py-")
    case.addCleanup(holder.cleanup)
    return holder.name


def gif_screen(path: str) -> Tuple[bytes, int, int]:
    """The signature and the logical screen width and height of a GIF."""
    with open(path, "rb") as gif:
        head = gif.read(10)
    if len(head) < 10:
        raise AssertionError(f"{path} is only {len(head)} bytes long")
    width, height = struct.unpack("<HH", head[6:10])
    return head[:6], width, height


def video_size(path: str) -> Tuple[int, int]:
    """Width and height of the first video stream, as vorlo.probe() sees it."""
    import vorlo

    streams = vorlo.probe(path)["streams"]
    video = next(stream for stream in streams if stream["type"] == "video")
    return video["width"], video["height"]
