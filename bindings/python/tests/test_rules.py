"""The rules shared with vorlo-gif and the Node package, on the cases all
three hosts' tests run (rules/host_rules_cases.json in the source tree)."""

from __future__ import annotations

import json
import math
import os
import unittest
from typing import Any, Dict

import vorlo
from vorlo import _jobs, _rules

SOURCE_ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__)))))
RULES_DIR = os.path.join(SOURCE_ROOT, "rules")


def load(name: str) -> Any:
    with open(os.path.join(RULES_DIR, name), encoding="utf-8") as file:
        return json.load(file)


class SharedRulesTest(unittest.TestCase):
    cases: Dict[str, Any]

    @classmethod
    def setUpClass(cls) -> None:
        cls.cases = load("host_rules_cases.json")

    def test_module_reads_the_trees_rules(self) -> None:
        self.assertEqual(_rules.RULES, load("host_rules.json"))
        limits = _rules.RULES["limits"]
        self.assertEqual(
            (vorlo.MAX_JOBS, vorlo.MAX_PATH_BYTES, vorlo.MAX_SEGMENT_SECONDS, vorlo.MIN_WIDTH,
             vorlo.MAX_WIDTH, vorlo.DEFAULT_WIDTH, vorlo.MAX_FPS, vorlo.DEFAULT_FPS),
            (limits["max_jobs"], limits["max_path_bytes"], limits["max_segment_ms"] / 1000,
             limits["min_width"], limits["max_width"], limits["default_width"],
             limits["max_fps"], limits["default_fps"]))

    def test_settled_width_and_fps(self) -> None:
        for requested, settled in self.cases["settled_width"]:
            self.assertEqual(_rules.settled_width(requested), settled, requested)
        for requested, settled in self.cases["settled_fps"]:
            self.assertEqual(_rules.settled_fps(requested), settled, requested)

    def test_expected_frames(self) -> None:
        for total_ms, fps, frames in self.cases["expected_frames"]["cases"]:
            self.assertEqual(_jobs.expected_frames(total_ms, fps), frames, (total_ms, fps))

    def test_overall_estimate(self) -> None:
        for job in self.cases["overall"]["cases"]:
            overall = 0.0
            for state, phase, percent, total_ms, frames, wanted in job["reports"]:
                report = {"state": state, "phase": phase,
                          "percent": math.nan if percent is None else percent,
                          "total_ms": total_ms, "frames": frames}
                overall = _jobs.overall_estimate(report, job["fps"], overall)
                self.assertAlmostEqual(overall, wanted, places=9, msg=f"{job['name']}: {report}")

    def test_refusal_texts(self) -> None:
        for key, values, text in self.cases["refusals"]["cases"]:
            self.assertEqual(_rules.refusal_text(key, values), text, (key, values))


if __name__ == "__main__":
    unittest.main()
