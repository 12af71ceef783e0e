"""The package's type hints, as ``mypy --strict`` reads them in a user's
program: a correct one passes, and each planted mistake is caught."""

from __future__ import annotations

import os
import re
import shutil
import subprocess
import sys
import unittest
from typing import Dict, List

import vorlo

from support import scratch_dir

HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "typing")
PACKAGE_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(vorlo.__file__)))


def mypy_command() -> List[str]:
    """mypy as installed, or as a module of an interpreter that has it."""
    found = shutil.which("mypy")
    if found:
        return [found]
    for python in (sys.executable, "/usr/bin/python3"):
        if os.path.exists(python) and subprocess.run(
                [python, "-c", "import mypy"], capture_output=True).returncode == 0:
            return [python, "-m", "mypy"]
    raise unittest.SkipTest("mypy is not installed (Debian: apt-get install mypy)")


def checked_mypy_command() -> List[str]:
    """mypy 1.0 or later: older releases (Debian 11 has 0.812) carry older
    stubs of the standard library, whose signal types differ from today's."""
    command = mypy_command()
    version = subprocess.run(command + ["--version"], capture_output=True, text=True).stdout
    found = re.search(r"mypy (\d+)\.", version)
    if not found or int(found.group(1)) < 1:
        raise unittest.SkipTest(f"needs mypy 1.0 or later, found {version.strip()!r}")
    return command


class StrictTypingTest(unittest.TestCase):
    def mypy(self, name: str) -> subprocess.CompletedProcess[str]:
        return subprocess.run(
            checked_mypy_command() + ["--strict", "--no-incremental", "--cache-dir",
                              scratch_dir(self), "--no-error-summary", name],
            cwd=HERE, capture_output=True, text=True, timeout=300,
            env=dict(os.environ, MYPYPATH=PACKAGE_ROOT))

    def test_a_correct_program_passes(self) -> None:
        done = self.mypy("user_program.py")
        self.assertEqual((done.returncode, done.stdout), (0, ""), done.stderr)

    def test_each_mistake_is_caught(self) -> None:
        expected: Dict[int, str] = {}
        with open(os.path.join(HERE, "mistakes.py"), encoding="utf-8") as source:
            for number, line in enumerate(source, 1):
                marked = re.search(r"# expect: (.+)$", line)
                if marked:
                    expected[number] = marked.group(1).strip()
        self.assertGreater(len(expected), 3)
        done = self.mypy("mistakes.py")
        found: Dict[int, str] = {}
        for line in done.stdout.splitlines():
            # Newer releases add notes, such as where a called function is.
            if re.match(r"[^:]+:\d+: note: ", line):
                continue
            reported = re.match(r"mistakes\.py:(\d+): error: (.+)$", line)
            self.assertIsNotNone(reported, f"unexpected mypy output: {line}")
            assert reported is not None
            found[int(reported.group(1))] = reported.group(2)
        self.assertEqual(sorted(found), sorted(expected), done.stdout)
        for number, fragment in expected.items():
            self.assertIn(fragment, found[number], f"line {number}")


if __name__ == "__main__":
    unittest.main()
