#!/usr/bin/env python3
"""Converts the same segments with two builds of libvorlo.so.1 and counts
the GIFs that are not byte-identical: the self-contained library against
one built on the system's own FFmpeg of the same version.

    python3 scripts/compare-bundle.py <reference lib> <bundle lib> <media dir>... \
        [--runs N] [--cpus LIST]

Each conversion runs in a fresh process, and every process on the same
CPUs (taskset --cpu-list, default 0-1), so that both libraries see the
same core count and choose the same threading. A file that one library
converts and the other refuses is a difference too; one both refuse is
counted apart. Exits 1 on any difference, or when the two libraries are
built on different FFmpeg versions, whose output may differ by design.
"""

import argparse
import ctypes
import hashlib
import json
import os
import subprocess
import sys
import tempfile
import time

MEDIA = (".mp4", ".mkv", ".webm", ".avi", ".ts", ".mpg", ".mov", ".gif", ".png", ".jpg",
         ".webp", ".mp3", ".m4a", ".264", ".h264", ".flv", ".ogv")
DONE, CANCELLED, FAILED = 3, 4, 5


def load(path):
    lib = ctypes.CDLL(path)
    lib.vorlo_start.restype = ctypes.c_int32
    lib.vorlo_start.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int64,
                                ctypes.c_int64, ctypes.c_int32, ctypes.c_int32]
    lib.vorlo_status.restype = ctypes.c_int32
    lib.vorlo_status.argtypes = [ctypes.c_int32]
    lib.vorlo_result.restype = ctypes.c_char_p
    lib.vorlo_result.argtypes = [ctypes.c_int32]
    lib.vorlo_probe.restype = ctypes.c_char_p
    lib.vorlo_probe.argtypes = [ctypes.c_char_p]
    lib.vorlo_free.argtypes = [ctypes.c_int32]
    lib.vorlo_version.restype = ctypes.c_char_p
    return lib


def convert(library, source, output):
    """In the child: one segment of `source`, the first two seconds at most,
    160 pixels wide at 10 frames a second. Prints what happened as JSON."""
    lib = load(library)
    probe = json.loads(lib.vorlo_probe(source.encode()) or b"{}")
    duration = probe.get("duration_ms") or 0
    end = min(duration, 2000) if duration > 0 else 2000
    job = lib.vorlo_start(source.encode(), output.encode(), 0, end, 160, 10)
    if job < 0:
        print(json.dumps({"start": job}))
        return
    while lib.vorlo_status(job) not in (DONE, CANCELLED, FAILED):
        time.sleep(0.01)
    state = lib.vorlo_status(job)
    result = json.loads(lib.vorlo_result(job) or b"{}")
    lib.vorlo_free(job)
    print(json.dumps({"state": state, "error": result.get("error")}))


def run_one(cpus, library, source, output):
    done = subprocess.run(
        ["taskset", "--cpu-list", cpus, sys.executable, __file__, "--convert", library,
         source, output], capture_output=True, text=True, timeout=300)
    if done.returncode != 0:
        return "crashed: " + done.stderr.strip()[-200:], None
    outcome = json.loads(done.stdout)
    if outcome.get("state") != DONE:
        return json.dumps(outcome), None
    with open(output, "rb") as f:
        return "done", hashlib.sha256(f.read()).hexdigest()


def ffmpeg_of(library):
    """The FFmpeg version the library reports, e.g. "libavfilter 8.44.100"."""
    text = subprocess.run(
        [sys.executable, "-c",
         "import ctypes,sys; l=ctypes.CDLL(sys.argv[1]); "
         "l.vorlo_version.restype=ctypes.c_char_p; print(l.vorlo_version().decode())",
         library], capture_output=True, text=True, check=True).stdout.strip()
    return text.partition("(")[2].rstrip(")")


def media_files(dirs):
    for d in dirs:
        for name in sorted(os.listdir(d)):
            path = os.path.join(d, name)
            if os.path.isfile(path) and name.lower().endswith(MEDIA):
                yield path


def main():
    if len(sys.argv) == 5 and sys.argv[1] == "--convert":
        convert(*sys.argv[2:])
        return 0
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("reference")
    parser.add_argument("bundle")
    parser.add_argument("media", nargs="+")
    parser.add_argument("--runs", type=int, default=2)
    parser.add_argument("--cpus", default="0-1")
    args = parser.parse_args()
    versions = ffmpeg_of(args.reference), ffmpeg_of(args.bundle)
    if versions[0] != versions[1]:
        print(f"the libraries are built on different FFmpeg: {versions[0]} and {versions[1]}")
        return 1
    same = both_refused = 0
    differ = []
    with tempfile.TemporaryDirectory() as scratch:
        for run in range(args.runs):
            for source in media_files(args.media):
                outcomes = []
                for which, library in (("reference", args.reference), ("bundle", args.bundle)):
                    out = os.path.join(scratch, f"{which}.gif")
                    if os.path.exists(out):
                        os.remove(out)
                    outcomes.append(run_one(args.cpus, library, source, out))
                (ref_state, ref_hash), (bun_state, bun_hash) = outcomes
                if ref_hash is not None and ref_hash == bun_hash:
                    same += 1
                elif ref_hash is None and bun_hash is None and ref_state == bun_state:
                    both_refused += 1
                else:
                    differ.append(f"{source} (run {run + 1}): reference {ref_state} "
                                  f"{ref_hash or ''}, bundle {bun_state} {bun_hash or ''}")
    for line in differ:
        print("differs:", line)
    print(f"compare-bundle: {versions[0]}, CPUs {args.cpus}: {same} identical GIFs, "
          f"{both_refused} refused alike by both, {len(differ)} different")
    return 1 if differ or same == 0 else 0


if __name__ == "__main__":
    sys.exit(main())
