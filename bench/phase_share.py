#!/usr/bin/env python3
"""How a conversion's wall time splits between its decode and encode phases.

    python3 bench/phase_share.py LIBRARY CLIP START_S END_S WIDTH FPS [RUNS]

Runs the conversion RUNS times (default 3) through the Python binding,
polling the job every 5 ms, and prints for each run the seconds spent in
the "decode" phase (from the start to the first report with phase "encode")
and in the "encode" phase (from there to the end), then the median share of
the decode phase. The hosts' whole-job estimate weights its two phases by
this share (README, "Progress").
"""

import os
import statistics
import sys
import tempfile
import time

library, clip, start, end, width, fps = sys.argv[1:7]
runs = int(sys.argv[7]) if len(sys.argv) > 7 else 3
os.environ["VORLO_LIBRARY"] = os.path.abspath(library)
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "bindings", "python"))
import vorlo  # noqa: E402

shares = []
with tempfile.TemporaryDirectory() as scratch:
    out = os.path.join(scratch, "out.gif")
    for run in range(runs):
        began = time.monotonic()
        switched = None
        with vorlo.Job(clip, out, float(start), float(end), int(width), int(fps)) as job:
            while job.status() not in (vorlo.State.DONE, vorlo.State.FAILED, vorlo.State.CANCELLED):
                if switched is None and job.progress()["phase"] == "encode":
                    switched = time.monotonic()
                time.sleep(0.005)
            ended = time.monotonic()
            result = job.result()
        switched = ended if switched is None else switched
        decode_s, encode_s = switched - began, ended - switched
        shares.append(decode_s / (ended - began))
        print(f"run {run + 1}: decode {decode_s:.2f} s, encode {encode_s:.2f} s, "
              f"{result.frames} frames, decode share {shares[-1]:.3f}")
print(f"median decode share: {statistics.median(shares):.3f}")
