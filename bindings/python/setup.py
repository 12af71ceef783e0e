"""setuptools' build of the package (the metadata is in setup.cfg). The
rules the module shares with the library's other hosts are kept once, in
the source tree's rules/, and copied into the built package here."""

import os
import shutil

from setuptools import setup
from setuptools.command.build_py import build_py

HERE = os.path.dirname(os.path.abspath(__file__))
RULES = os.path.join(HERE, os.pardir, os.pardir, "rules", "host_rules.json")


class BuildWithRules(build_py):
    def run(self) -> None:
        super().run()
        if not os.path.isfile(RULES):
            raise SystemExit(
                f"{RULES} not found: build from the source tree in place (pip 21.3 or later"
                " does), or write a wheel with make_wheel.py"
            )
        shutil.copyfile(RULES, os.path.join(self.build_lib, "vorlo", "host_rules.json"))


setup(cmdclass={"build_py": BuildWithRules})
