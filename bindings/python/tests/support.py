"""Helpers shared by the binding's tests: fixtures, scratch dirs, GIF headers."""

from __future__ import annotations

import os
import shutil
import struct
import tempfile
import unittest
from typing import Dict, Tuple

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


def loadable_by_anyone(case: unittest.TestCase) -> Tuple[str, Dict[str, str]]:
    """A directory every user may read, holding copies of the module and of
    the library, and the environment that loads them from there.

    A process that drops root's power over file modes may not be able to
    read the checkout or the build tree: a checkout under /root (mode 0700)
    is where a container's root usually works."""
    import vorlo

    library = os.environ.get("VORLO_LIBRARY", "")
    if not os.path.isfile(library):
        raise unittest.SkipTest("VORLO_LIBRARY must name the built library (CTest sets it)")
    root = scratch_dir(case)
    package = os.path.join(root, "vorlo")
    shutil.copytree(os.path.dirname(vorlo.__file__), package,
                    ignore=shutil.ignore_patterns("__pycache__"))
    # A checkout's module reads the tree's rules; the copy carries its own,
    # as a built package does.
    from vorlo import _rules
    rules = next(place for place in _rules._RULES_PLACES if os.path.isfile(place))
    shutil.copyfile(rules, os.path.join(package, "host_rules.json"))
    library_copy = os.path.join(root, os.path.basename(library))
    shutil.copyfile(library, library_copy)
    for directory, _, files in os.walk(root):
        os.chmod(directory, 0o755)
        for name in files:
            os.chmod(os.path.join(directory, name), 0o644)
    return root, dict(os.environ, PYTHONPATH=root, VORLO_LIBRARY=library_copy)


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
