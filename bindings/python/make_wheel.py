"""Write the package as a wheel, with nothing but the standard library.

    python3 make_wheel.py OUT_DIR                  prints the wheel's path
    python3 make_wheel.py OUT_DIR --bundle DIR     also the manylinux wheel

With --bundle (the output of scripts/build-bundle.sh) it also writes a
py3-none-manylinux_2_31_x86_64 wheel that carries the self-contained
libvorlo.so.1, its notices and its relinking kit in ``vorlo/_bundle``; the
pure wheel stays for users of the system's library.

The package is pure Python, so its wheel is a zip of the ``vorlo``
directory and a ``.dist-info`` made from setup.cfg. Any interpreter's pip
installs a wheel without setuptools, the wheel package or a network, which
building from the source directory needs (the error otherwise is
"invalid command 'bdist_wheel'"). The archive's times are fixed, so the
same sources give the same bytes.
"""

from __future__ import annotations

import base64
import configparser
import hashlib
import json
import os
import stat
import sys
import zipfile
from typing import List, Optional, Tuple

HERE = os.path.dirname(os.path.abspath(__file__))
PACKAGE = "vorlo"
TAG = "py3-none-any"
BUNDLE_TAG = "py3-none-manylinux_2_31_x86_64"
# The oldest glibc the self-contained library runs on: the one it is built
# against (Debian 11's), matching the tag.
BUNDLE_GLIBC = "2.31"
# The earliest time a zip entry can hold.
FIXED_TIME = (1980, 1, 1, 0, 0, 0)


def read_metadata() -> configparser.ConfigParser:
    config = configparser.ConfigParser(interpolation=None)
    config.read(os.path.join(HERE, "setup.cfg"), encoding="utf-8")
    return config


def metadata_text(config: configparser.ConfigParser) -> str:
    meta = config["metadata"]
    lines = [
        "Metadata-Version: 2.1",
        f"Name: {meta['name']}",
        f"Version: {meta['version']}",
        f"Summary: {meta['description']}",
        f"License: {meta['license']}",
        f"Requires-Python: {config['options']['python_requires']}",
    ]
    lines += [f"Classifier: {c.strip()}" for c in meta.get("classifiers", "").splitlines() if c.strip()]
    lines.append(f"Description-Content-Type: {meta['long_description_content_type']}")
    description_file = meta["long_description"].replace("file:", "").strip()
    with open(os.path.join(HERE, description_file), encoding="utf-8") as readme:
        description = readme.read()
    return "\n".join(lines) + "\n\n" + description


# The rules the module shares with the library's other hosts, kept once in
# the source tree and carried by the wheel beside the module.
RULES_SOURCE = os.path.join(HERE, os.pardir, os.pardir, "rules", "host_rules.json")
RULES_ENTRY = f"{PACKAGE}/host_rules.json"


def package_files() -> List[Tuple[str, str]]:
    """The package's files: (name in the wheel, source path), in a stable order."""
    files = []
    for name in sorted(os.listdir(os.path.join(HERE, PACKAGE))):
        if name.endswith(".py") or name == "py.typed":
            files.append((f"{PACKAGE}/{name}", os.path.join(HERE, PACKAGE, name)))
    files.append((RULES_ENTRY, RULES_SOURCE))
    return sorted(files)


def record_line(name: str, data: bytes) -> str:
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{name},sha256={digest},{len(data)}"


def bundle_entries(bundle_dir: str) -> List[Tuple[str, bytes, int]]:
    """The self-contained library and what comes with it, under vorlo/_bundle."""
    entries = []
    for top, dirs, files in os.walk(bundle_dir):
        dirs.sort()
        for file_name in sorted(files):
            path = os.path.join(top, file_name)
            relative = os.path.relpath(path, bundle_dir).replace(os.sep, "/")
            mode = 0o755 if os.access(path, os.X_OK) else 0o644
            with open(path, "rb") as source:
                entries.append((f"{PACKAGE}/_bundle/{relative}", source.read(), mode))
    if not any(e[0] == f"{PACKAGE}/_bundle/libvorlo.so.1" for e in entries):
        raise SystemExit(f"{bundle_dir} holds no libvorlo.so.1")
    meta = json.dumps({"glibc": BUNDLE_GLIBC}).encode()
    entries.append((f"{PACKAGE}/_bundle/bundle.json", meta, 0o644))
    return entries


def build(out_dir: str, bundle_dir: Optional[str] = None) -> str:
    config = read_metadata()
    name, version = config["metadata"]["name"], config["metadata"]["version"]
    dist_info = f"{name}-{version}.dist-info"
    tag = BUNDLE_TAG if bundle_dir else TAG
    entries: List[Tuple[str, bytes, int]] = []
    for entry, source_path in package_files():
        with open(source_path, "rb") as source:
            entries.append((entry, source.read(), 0o644))
    if bundle_dir:
        entries += bundle_entries(bundle_dir)
    entries.append((f"{dist_info}/METADATA", metadata_text(config).encode("utf-8"), 0o644))
    # The licence travels with every copy, where installers look for it.
    for licence in config["metadata"]["license_files"].split():
        with open(os.path.join(HERE, licence), "rb") as text:
            entries.append((f"{dist_info}/{licence}", text.read(), 0o644))
    purelib = "false" if bundle_dir else "true"
    wheel = (
        f"Wheel-Version: 1.0\nGenerator: vorlo make_wheel.py\nRoot-Is-Purelib: {purelib}\n"
        f"Tag: {tag}\n"
    )
    entries.append((f"{dist_info}/WHEEL", wheel.encode(), 0o644))
    record = [record_line(n, d) for n, d, _ in entries] + [f"{dist_info}/RECORD,,"]
    entries.append((f"{dist_info}/RECORD", ("\n".join(record) + "\n").encode(), 0o644))

    os.makedirs(out_dir, exist_ok=True)
    path = os.path.join(out_dir, f"{name}-{version}-{tag}.whl")
    partial = path + ".partial"
    with zipfile.ZipFile(partial, "w", zipfile.ZIP_DEFLATED) as archive:
        for entry_name, data, mode in entries:
            info = zipfile.ZipInfo(entry_name, FIXED_TIME)
            info.compress_type = zipfile.ZIP_DEFLATED
            # With the file type: pip keeps the executable bits of regular
            # files only.
            info.external_attr = (stat.S_IFREG | mode) << 16
            archive.writestr(info, data)
    os.replace(partial, path)
    return path


if __name__ == "__main__":
    args = sys.argv[1:]
    if len(args) not in (1, 3) or (len(args) == 3 and args[1] != "--bundle"):
        sys.exit(f"usage: {sys.argv[0]} OUT_DIR [--bundle BUNDLE_DIR]")
    print(build(args[0]))
    if len(args) == 3:
        print(build(args[0], args[2]))
