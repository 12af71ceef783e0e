"""The package installs with pip, offline: from the source tree where the
interpreter has setuptools and wheel, and as the wheel make_wheel.py writes
into a bare venv that has nothing but pip."""

from __future__ import annotations

import json
import os
import shutil
import subprocess
import sys
import unittest
import zipfile
from typing import List, Optional

from support import scratch_dir

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TREE_RULES = os.path.join(SOURCE_DIR, os.pardir, os.pardir, "rules", "host_rules.json")

REPORT_INSTALLED = """
import json, os, vorlo
package = os.path.dirname(vorlo.__file__)
print(json.dumps({"package": package, "files": sorted(os.listdir(package)),
                  "version": vorlo.version()}))
"""


SETUPTOOLS_VERSION = "import setuptools; print(setuptools.__version__)"


def missing_build_tool(python: str) -> Optional[str]:
    """What ``python`` lacks to build the package offline, if anything."""
    for module in ("pip", "setuptools", "wheel"):
        found = subprocess.run([python, "-c", f"import {module}"], capture_output=True, timeout=60)
        if found.returncode != 0:
            return f"{python} has no {module}"
    # Asked in a subprocess: importing setuptools here would disturb distutils.
    version = subprocess.run(
        [python, "-c", SETUPTOOLS_VERSION], capture_output=True, text=True, timeout=60
    ).stdout.strip()
    # setup.cfg alone, without a setup.py, builds from 40.9 on.
    if tuple(int(part) for part in version.split(".")[:2]) < (40, 9):
        return f"setuptools {version} of {python} cannot build without a setup.py"
    return None


class PipInstallTest(unittest.TestCase):
    def setUp(self) -> None:
        # CMake may name the system's interpreter, whose setuptools and pip
        # are the distribution's, to build with.
        self.python = os.environ.get("VORLO_PIP_PYTHON") or sys.executable
        missing = missing_build_tool(self.python)
        if missing:
            self.skipTest(missing)
        if not os.path.isfile(os.environ.get("VORLO_LIBRARY", "")):
            self.skipTest("VORLO_LIBRARY must name the built library (CTest sets it)")

    def source_copy(self, root: str) -> str:
        # Built from a copy laid out as the source tree (the module's
        # directory and rules/): setuptools writes build/ and egg-info
        # beside the sources it builds.
        copy = os.path.join(root, "source", "bindings", "python")
        shutil.copytree(
            SOURCE_DIR,
            copy,
            ignore=shutil.ignore_patterns("tests", "build", "*.egg-info", "__pycache__", "*.so*"),
        )
        os.makedirs(os.path.join(root, "source", "rules"))
        shutil.copy(TREE_RULES, os.path.join(root, "source", "rules"))
        return copy

    def require_in_place_build(self) -> None:
        # Before 21.3 pip builds a copy of the directory made elsewhere,
        # away from the tree's rules/.
        shown = subprocess.run([self.python, "-m", "pip", "--version"], capture_output=True,
                               text=True, timeout=60).stdout.split()
        version = tuple(int(part) for part in shown[1].split(".")[:2])
        if version < (21, 3):
            self.skipTest(f"pip {shown[1]} builds a copy, away from rules/: use make_wheel.py")

    def test_installs_without_network_and_imports(self) -> None:
        self.require_in_place_build()
        root = scratch_dir(self)
        target = os.path.join(root, "site")
        install = [
            self.python, "-m", "pip", "install", "--no-build-isolation", "--no-index",
            "--no-deps", "--disable-pip-version-check", "--target", target,
            self.source_copy(root),
        ]
        # Only the --target directory is written; a distribution's pip would
        # otherwise refuse to run outside a venv.
        env = dict(os.environ, PIP_BREAK_SYSTEM_PACKAGES="1")
        done = subprocess.run(install, env=env, capture_output=True, text=True, timeout=300)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)

        env = dict(os.environ, PYTHONPATH=target)
        shown = subprocess.run(
            [self.python, "-c", REPORT_INSTALLED],
            env=env, cwd=root, capture_output=True, text=True, timeout=60,
        )
        self.assertEqual(shown.returncode, 0, shown.stderr)
        report = json.loads(shown.stdout)
        self.assertEqual(report["package"], os.path.join(target, "vorlo"))
        self.assertIn("py.typed", report["files"])
        # The rules it shares with the other hosts, copied beside the module.
        self.assertEqual(rules_in(os.path.join(target, "vorlo", "host_rules.json")), tree_rules())
        self.assertFalse([name for name in report["files"] if ".so" in name],
                         "the package does not bundle the library")
        self.assertTrue(report["version"].startswith("1.0.0 "), report)


WHEEL_MAKER = os.path.join(SOURCE_DIR, "make_wheel.py")


def rules_in(path: str) -> bytes:
    with open(path, "rb") as file:
        return file.read()


def tree_rules() -> bytes:
    return rules_in(TREE_RULES)


class WheelInstallTest(unittest.TestCase):
    """The route that needs no build tools: any interpreter with pip."""

    def run_checked(self, command: List[str], **options: object) -> str:
        done = subprocess.run(command, capture_output=True, text=True, timeout=300, **options)
        self.assertEqual(done.returncode, 0, " ".join(command) + "\n" + done.stdout + done.stderr)
        return done.stdout

    def test_wheel_installs_into_a_bare_venv(self) -> None:
        library = os.environ.get("VORLO_LIBRARY", "")
        if not os.path.isfile(library):
            self.skipTest("VORLO_LIBRARY must name the built library (CTest sets it)")
        root = scratch_dir(self)
        venv = os.path.join(root, "venv")
        # A venv of its own, without the system's site packages: pip only,
        # as a python.org or pyenv interpreter's venv has.
        made = subprocess.run([sys.executable, "-m", "venv", venv], capture_output=True,
                              text=True, timeout=300)
        if made.returncode != 0:
            self.skipTest(f"{sys.executable} cannot make a venv with pip: {made.stderr.strip()}")
        python = os.path.join(venv, "bin", "python")

        wheel = self.run_checked([sys.executable, WHEEL_MAKER, os.path.join(root, "dist")]).strip()
        again = self.run_checked([sys.executable, WHEEL_MAKER, os.path.join(root, "again")]).strip()
        with open(wheel, "rb") as first, open(again, "rb") as second:
            self.assertEqual(first.read(), second.read(), "the same sources give the same wheel")
        with zipfile.ZipFile(wheel) as archive:
            self.assertEqual(archive.read("vorlo/host_rules.json"), tree_rules())

        pip = [python, "-m", "pip", "--disable-pip-version-check"]
        self.run_checked(pip + ["install", "--no-index", "--no-deps", wheel])
        # Without CTest's PYTHONPATH, which points at the source tree.
        env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
        env["VORLO_LIBRARY"] = library
        report = json.loads(self.run_checked([python, "-c", REPORT_INSTALLED], env=env, cwd=root))
        self.assertTrue(report["package"].startswith(venv), report)
        self.assertIn("py.typed", report["files"])
        self.assertIn("_native.py", report["files"])
        self.assertTrue(report["version"].startswith("1.0.0 "), report)
        shown = self.run_checked(pip + ["show", "vorlo"])
        self.assertIn("Version: 1.0.0", shown)
        self.assertIn("License: MIT", shown)

    def test_manylinux_wheel_carries_the_library_and_loads_it(self) -> None:
        library = os.environ.get("VORLO_LIBRARY", "")
        if not os.path.isfile(library):
            self.skipTest("VORLO_LIBRARY must name the built library (CTest sets it)")
        if os.uname().machine != "x86_64":
            self.skipTest("pip installs a manylinux x86_64 wheel on x86-64 only")
        root = scratch_dir(self)
        # The layout scripts/build-bundle.sh writes, with this build's library.
        bundle = os.path.join(root, "bundle")
        os.makedirs(os.path.join(bundle, "notices"))
        os.makedirs(os.path.join(bundle, "relink"))
        shutil.copyfile(library, os.path.join(bundle, "libvorlo.so.1"))
        with open(os.path.join(bundle, "notices", "NOTICE.md"), "w") as f:
            f.write("notices\n")
        relink = os.path.join(bundle, "relink", "relink.sh")
        with open(relink, "w") as f:
            f.write("#!/bin/sh\n")
        os.chmod(relink, 0o755)
        venv = os.path.join(root, "venv")
        made = subprocess.run([sys.executable, "-m", "venv", venv], capture_output=True,
                              text=True, timeout=300)
        if made.returncode != 0:
            self.skipTest(f"{sys.executable} cannot make a venv with pip: {made.stderr.strip()}")
        python = os.path.join(venv, "bin", "python")

        written = self.run_checked(
            [sys.executable, WHEEL_MAKER, os.path.join(root, "dist"), "--bundle", bundle]
        ).split()
        self.assertEqual(len(written), 2, written)
        pure, binary = written
        self.assertTrue(pure.endswith("-py3-none-any.whl"), pure)
        self.assertTrue(binary.endswith("-py3-none-manylinux_2_31_x86_64.whl"), binary)
        with zipfile.ZipFile(binary) as archive:
            wheel_text = archive.read("vorlo-1.0.0.dist-info/WHEEL").decode()
            names = archive.namelist()
        self.assertIn("Root-Is-Purelib: false", wheel_text)
        self.assertIn("Tag: py3-none-manylinux_2_31_x86_64", wheel_text)
        for name in ("vorlo/_bundle/libvorlo.so.1", "vorlo/_bundle/bundle.json",
                     "vorlo/_bundle/notices/NOTICE.md", "vorlo/_bundle/relink/relink.sh"):
            self.assertIn(name, names)
        with zipfile.ZipFile(pure) as archive:
            self.assertFalse([n for n in archive.namelist() if "_bundle" in n])

        pip = [python, "-m", "pip", "--disable-pip-version-check"]
        self.run_checked(pip + ["install", "--no-index", "--no-deps", binary])
        env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "VORLO_LIBRARY")}
        shown = self.run_checked(
            [python, "-c", "import vorlo; print(vorlo.library_path)"], env=env, cwd=root
        ).strip()
        self.assertTrue(shown.startswith(venv) and shown.endswith("vorlo/_bundle/libvorlo.so.1"),
                        shown)
        installed_relink = os.path.join(os.path.dirname(shown), "relink", "relink.sh")
        self.assertTrue(os.access(installed_relink, os.X_OK), "relink.sh lost its mode")


if __name__ == "__main__":
    unittest.main()
