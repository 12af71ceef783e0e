"""Write the package as a wheel, with nothing but the standard library.

    python3 make_wheel.py OUT_DIR      prints the wheel's path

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
import os
import sys
import zipfile
from typing import List, Tuple

HERE = os.path.dirname(os.path.abspath(__file__))
PACKAGE = "vorlo"
TAG = "py3-none-any"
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


def build(out_dir: str) -> str:
    config = read_metadata()
    name, version = config["metadata"]["name"], config["metadata"]["version"]
    dist_info = f"{name}-{version}.dist-info"
    entries: List[Tuple[str, bytes]] = []
    for entry, source_path in package_files():
        with open(source_path, "rb") as source:
            entries.append((entry, source.read()))
    entries.append((f"{dist_info}/METADATA", metadata_text(config).encode("utf-8")))
    # The licence travels with every copy, where installers look for it.
    for licence in config["metadata"]["license_files"].split():
        with open(os.path.join(HERE, licence), "rb") as text:
            entries.append((f"{dist_info}/{licence}", text.read()))
    wheel = f"Wheel-Version: 1.0\nGenerator: vorlo make_wheel.py\nRoot-Is-Purelib: true\nTag: {TAG}\n"
    entries.append((f"{dist_info}/WHEEL", wheel.encode()))
    record = [record_line(n, d) for n, d in entries] + [f"{dist_info}/RECORD,,"]
    entries.append((f"{dist_info}/RECORD", ("\n".join(record) + "\n").encode()))

    os.makedirs(out_dir, exist_ok=True)
    path = os.path.join(out_dir, f"{name}-{version}-{TAG}.whl")
    partial = path + ".partial"
    with zipfile.ZipFile(partial, "w", zipfile.ZIP_DEFLATED) as archive:
        for entry_name, data in entries:
            info = zipfile.ZipInfo(entry_name, FIXED_TIME)
            info.compress_type = zipfile.ZIP_DEFLATED
            info.external_attr = 0o644 << 16
            archive.writestr(info, data)
    os.replace(partial, path)
    return path


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(f"usage: {sys.argv[0]} OUT_DIR")
    print(build(sys.argv[1]))
