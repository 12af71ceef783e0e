"""vorlo.version() and vorlo.probe()."""

from __future__ import annotations

import os
import unittest

import vorlo

from support import NOT_MEDIA, SHORT_VIDEO, fixture, scratch_dir


class VersionTest(unittest.TestCase):
    def test_names_library_and_libavfilter_versions(self) -> None:
        self.assertRegex(vorlo.version(), r"^1\.0\.0 \(libavfilter \d+\.\d+\.\d+\)$")


class ProbeTest(unittest.TestCase):
    def test_describes_the_video_stream(self) -> None:
        report = vorlo.probe(fixture(SHORT_VIDEO))
        self.assertIs(report["ok"], True)
        self.assertGreater(report["duration_ms"], 0)
        videos = [stream for stream in report["streams"] if stream["type"] == "video"]
        self.assertEqual(len(videos), 1, report)
        self.assertEqual(videos[0]["index"], report["streams"].index(videos[0]))
        self.assertGreaterEqual(videos[0]["width"], vorlo.MIN_WIDTH)
        self.assertGreater(videos[0]["height"], 0)
        self.assertGreater(videos[0]["fps"], 0)

    def test_accepts_any_bytes_path(self) -> None:
        # A name that is not UTF-8 reaches the library byte for byte.
        link = os.path.join(os.fsencode(scratch_dir(self)), b"clip-\xff\xfe.mkv")
        os.symlink(os.fsencode(fixture(SHORT_VIDEO)), link)
        cases = [("bytes", link), ("str with surrogates", os.fsdecode(link))]
        for name, path in cases:
            with self.subTest(name):
                self.assertIs(vorlo.probe(path)["ok"], True)

    def test_failures_raise_probe_error_with_the_library_text(self) -> None:
        directory = scratch_dir(self)
        missing = os.path.join(directory, "missing.mkv")
        cases = [
            ("empty path", "", r"^empty path$", None),
            ("NUL in path", "a\0b.mkv", r"NUL", None),
            # A file the system will not open is named as Python names it.
            ("missing file", missing, r"^cannot open input: No such file or directory$",
             FileNotFoundError),
            ("a directory", directory, r"^cannot open input: Is a directory$", IsADirectoryError),
        ]
        cases += [(name, fixture(name), r"^(open: .+|no stream info)$", None) for name in NOT_MEDIA]
        for name, path, pattern, family in cases:
            with self.subTest(name):
                with self.assertRaises(vorlo.ProbeError) as caught:
                    vorlo.probe(path)
                error = caught.exception
                self.assertIsInstance(error, vorlo.Error)
                self.assertRegex(error.error, pattern)
                if family is None:
                    self.assertEqual(str(error), error.error)
                else:
                    self.assertIsInstance(error, family)
                    self.assertEqual((error.strerror, error.filename), (error.error, path))

if __name__ == "__main__":
    unittest.main()
