#!/usr/bin/env python3
"""Fails when the self-contained library's FFmpeg configuration and what the
README says of it part ways: the decoders the README lists under
"Decoders of the self-contained packages" must be exactly those
packaging/bundle/ffmpeg-configure.txt enables, and the configuration must
keep FFmpeg's licence LGPL 2.1 or later.

    python3 scripts/check-bundle-config.py [checkout]
"""

import os
import re
import sys

HEADING = "Decoders of the self-contained packages"
NOT_LGPL = ("--enable-gpl", "--enable-version3", "--enable-nonfree")


def configure_args(root):
    with open(os.path.join(root, "packaging", "bundle", "ffmpeg-configure.txt")) as f:
        return [line.split("#", 1)[0].strip() for line in f if line.split("#", 1)[0].strip()]


def configured_decoders(args):
    names = []
    for arg in args:
        m = re.fullmatch(r"--enable-decoders?=(.+)", arg)
        if m:
            names += m.group(1).split(",")
    return names


def readme_decoders(root):
    """The backticked names of the README section's list."""
    with open(os.path.join(root, "README.md")) as f:
        text = f.read()
    m = re.search(r"^#+ " + re.escape(HEADING) + r"\s*$(.*?)(?=^#)", text + "\n#",
                  re.M | re.S)
    if not m:
        return None
    names = []
    for line in m.group(1).splitlines():
        if line.lstrip().startswith(("-", "*", "|")):
            names += re.findall(r"`([a-z0-9_]+)`", line)
    return names


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
    args = configure_args(root)
    problems = [f"ffmpeg-configure.txt has {a}: FFmpeg would no longer be LGPL 2.1 or later"
                for a in args if a in NOT_LGPL]
    if "--disable-everything" not in args:
        problems.append("ffmpeg-configure.txt does not start from --disable-everything")
    configured = configured_decoders(args)
    listed = readme_decoders(root)
    if listed is None:
        problems.append(f'README.md has no section "{HEADING}"')
    else:
        for name in sorted(set(configured) - set(listed)):
            problems.append(f"decoder {name} is enabled but not listed in the README")
        for name in sorted(set(listed) - set(configured)):
            problems.append(f"decoder {name} is listed in the README but not enabled")
        if len(listed) != len(set(listed)):
            problems.append("the README lists a decoder twice")
    for p in problems:
        print("check-bundle-config:", p)
    if not problems:
        print(f"check-bundle-config: {len(configured)} decoders, listed and enabled alike; LGPL")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
