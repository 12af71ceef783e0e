"""Where the package looks for libvorlo, checked in fresh interpreters."""

from __future__ import annotations

import ctypes
import ctypes.util
import json
import os
import platform
import shutil
import subprocess
import sys
import unittest
from typing import Any, Dict, Optional

import vorlo

from support import scratch_dir

PACKAGE_DIR = os.path.dirname(os.path.abspath(vorlo.__file__))

REPORT_IMPORT = """
import json
try:
    import vorlo
except ImportError as failure:
    print(json.dumps({"error": type(failure).__name__, "message": str(failure)}))
else:
    print(json.dumps({"path": vorlo.library_path, "version": vorlo.version()}))
"""


SYSTEM_SEARCH = """
import ctypes, ctypes.util, sys
try:
    ctypes.CDLL(ctypes.util.find_library("vorlo") or "libvorlo.so.1")
except OSError:
    sys.exit(1)
"""

# Run before the import where a libvorlo is installed: the system's search
# then answers as on a machine without one. find_library finds nothing, and
# the dynamic loader fails on the bare name as dlopen() does; paths load as
# usual.
HIDE_SYSTEM_LIBRARY = """
import ctypes, ctypes.util
ctypes.util.find_library = lambda name: None if name == "vorlo" else _find_library(name)
class _WithoutSystemVorlo(ctypes.CDLL):
    def __init__(self, name, *args, **kwargs):
        if name and "/" not in name and name.startswith("libvorlo"):
            raise OSError(f"{name}: cannot open shared object file: No such file or directory")
        super().__init__(name, *args, **kwargs)
ctypes.CDLL = _WithoutSystemVorlo
"""


def system_finds_vorlo() -> bool:
    # Asked in a fresh interpreter: here the library is loaded already, and
    # the loader would hand it out again for its soname.
    done = subprocess.run([sys.executable, "-c", SYSTEM_SEARCH], timeout=60)
    return done.returncode == 0


class LibrarySearchTest(unittest.TestCase):
    def setUp(self) -> None:
        self.real_library = os.environ.get("VORLO_LIBRARY", "")
        if not os.path.isfile(self.real_library):
            self.skipTest("VORLO_LIBRARY must name the built library (CTest sets it)")
        self.root = scratch_dir(self)
        self.copy = os.path.join(self.root, "vorlo")
        leave_out = shutil.ignore_patterns("__pycache__", "*.so*")
        shutil.copytree(PACKAGE_DIR, self.copy, ignore=leave_out)
        # Away from the source tree, as a built package it carries its rules.
        rules = os.path.join(PACKAGE_DIR, os.pardir, os.pardir, os.pardir, "rules", "host_rules.json")
        shutil.copy(rules, self.copy)

    def import_copy(self, library_env: Optional[str], hide_system: bool = False) -> Dict[str, Any]:
        env = dict(os.environ, PYTHONPATH=self.root)
        env.pop("VORLO_LIBRARY", None)
        if library_env is not None:
            env["VORLO_LIBRARY"] = library_env
        script = REPORT_IMPORT
        if hide_system:
            script = "from ctypes.util import find_library as _find_library\n"
            script += HIDE_SYSTEM_LIBRARY + REPORT_IMPORT
        done = subprocess.run(
            [sys.executable, "-c", script],
            env=env,
            cwd=self.root,
            capture_output=True,
            text=True,
            timeout=60,
        )
        self.assertEqual(done.returncode, 0, done.stderr)
        return json.loads(done.stdout)

    def place_beside(self) -> str:
        beside = os.path.join(self.copy, "libvorlo.so.1")
        shutil.copyfile(self.real_library, beside)
        return beside

    def test_loads_from_the_first_place_that_works(self) -> None:
        nowhere = os.path.join(self.root, "nowhere", "libvorlo.so.1")
        beside = os.path.join(self.copy, "libvorlo.so.1")
        cases = [
            ("explicit path", self.real_library, False, self.real_library),
            ("explicit path before the module's dir", self.real_library, True, self.real_library),
            ("missing explicit path falls back", nowhere, True, beside),
            ("beside the module", None, True, beside),
        ]
        for name, library_env, with_copy, expected in cases:
            with self.subTest(name):
                if with_copy:
                    self.place_beside()
                elif os.path.exists(beside):
                    os.remove(beside)
                report = self.import_copy(library_env)
                self.assertEqual(report.get("path"), expected, report)
                self.assertTrue(report["version"].startswith("1.0.0 "), report)

    def test_failure_names_every_place_tried(self) -> None:
        # Where a libvorlo is installed, the system's search is made to
        # find nothing, so that the import fails as it would without it.
        hide_system = system_finds_vorlo()
        nowhere = os.path.join(self.root, "nowhere", "libvorlo.so.1")
        cases = [("path to no file", nowhere, nowhere)]
        libm = ctypes.util.find_library("m")
        if libm:
            cases.append(("library without vorlo's calls", libm, "not a vorlo library"))
        for name, library_env, expected_reason in cases:
            with self.subTest(name):
                report = self.import_copy(library_env, hide_system)
                self.assertEqual(report.get("error"), "LibraryNotFoundError", report)
                message = report["message"]
                for place in (
                    "VORLO_LIBRARY",
                    expected_reason,
                    os.path.join(self.copy, "libvorlo.so.1"),
                    os.path.join(self.copy, "libvorlo.so"),
                    "find_library('vorlo'): found nothing",
                    "search path: libvorlo.so.1",
                ):
                    self.assertIn(place, message)

    def place_bundle(self, glibc: str) -> str:
        # The layout of the manylinux wheel, with the host's own build.
        directory = os.path.join(self.copy, "_bundle")
        os.makedirs(directory, exist_ok=True)
        with open(os.path.join(directory, "bundle.json"), "w", encoding="utf-8") as f:
            json.dump({"glibc": glibc}, f)
        library = os.path.join(directory, "libvorlo.so.1")
        shutil.copyfile(self.real_library, library)
        return library

    def test_the_wheels_library_comes_after_the_variable_and_on_its_glibc_only(self) -> None:
        running = platform.libc_ver()[1]
        hide_system = system_finds_vorlo()
        cases = [
            ("inside, for this glibc", "2.17", True, None),
            ("inside, for a newer glibc", "99.0",
             False, f"it needs glibc 99.0 or later; this system has glibc {running}"),
            ("absent (the pure wheel)", None, False, "not in this installation"),
        ]
        for name, glibc, loads, says in cases:
            with self.subTest(name):
                shutil.rmtree(os.path.join(self.copy, "_bundle"), ignore_errors=True)
                library = self.place_bundle(glibc) if glibc else None
                if loads:
                    self.assertEqual(self.import_copy(None).get("path"), library)
                    self.assertEqual(
                        self.import_copy(self.real_library).get("path"), self.real_library
                    )
                    continue
                report = self.import_copy(None, hide_system)
                self.assertEqual(report.get("error"), "LibraryNotFoundError", report)
                self.assertIn(f"the library inside the wheel: {says}", report["message"])
                self.assertIn(f"glibc {running}", report["message"])
                self.assertIn("py3-none-manylinux_2_31_x86_64.whl", report["message"])


class BundleMismatchTest(unittest.TestCase):
    def test_the_bundled_library_is_judged_by_the_running_c_library(self) -> None:
        from vorlo import _locate

        cases = [
            ("2.31", None),
            ("2.36", None),
            # Numerically, not as text: 2.4 is older than 2.31.
            ("2.4", "needs glibc 2.31 or later; this system has glibc 2.4"),
            ("2.28", "needs glibc 2.31 or later; this system has glibc 2.28"),
            (None, "this system runs another C library (musl?)"),
        ]
        for glibc, says in cases:
            with self.subTest(glibc=glibc):
                got = _locate.bundle_mismatch("2.31", glibc)
                if says is None:
                    self.assertIsNone(got)
                else:
                    self.assertIsNotNone(got)
                    self.assertIn(says, got or "")


if __name__ == "__main__":
    unittest.main()
