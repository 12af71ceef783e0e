"""Run test modules for CTest: exit 0 when all passed, 1 on a failure, and
77 (CTest's skip code here) when any test could not run, so a skip shows."""

from __future__ import annotations

import sys
import unittest
from typing import List

SKIPPED = 77


def main(modules: List[str]) -> int:
    suite = unittest.defaultTestLoader.loadTestsFromNames(modules)
    outcome = unittest.TextTestRunner(verbosity=2).run(suite)
    if not outcome.wasSuccessful() or outcome.testsRun == 0:
        return 1
    if outcome.skipped:
        for test, reason in outcome.skipped:
            print(f"skipped: {test.id()}: {reason}", file=sys.stderr)
        return SKIPPED
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
