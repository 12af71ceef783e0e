#!/usr/bin/env python3
"""Fails unless a shared library may go into a manylinux_2_31 x86-64 wheel
and needs nothing but the C library.

    python3 scripts/check-manylinux.py <library>

Two checks, from readelf's view of the file:
- the libraries it needs (DT_NEEDED) are among those the manylinux_2_31
  policy lets a wheel assume (auditwheel's policy.json), and moreover only
  the C library's own: the C++ runtime and libgcc are linked in, so that a
  host's older or newer copy never meets ours;
- every symbol version it asks for is at most the policy's for its
  library: GLIBC_2.31 and so on.
"""

import re
import subprocess
import sys

# auditwheel's policy.json, manylinux_2_31, x86_64.
POLICY_LIBRARIES = {
    "libgcc_s.so.1", "libstdc++.so.6", "libm.so.6", "libdl.so.2", "librt.so.1",
    "libc.so.6", "libnsl.so.1", "libutil.so.1", "libpthread.so.0", "libresolv.so.2",
    "libX11.so.6", "libXext.so.6", "libXrender.so.1", "libICE.so.6", "libSM.so.6",
    "libGL.so.1", "libgobject-2.0.so.0", "libgthread-2.0.so.0", "libglib-2.0.so.0",
}
POLICY_VERSIONS = {
    "GLIBC": (2, 31),
    "CXXABI": (1, 3, 12),
    "GLIBCXX": (3, 4, 28),
    "GCC": (10, 0, 0),
}
C_LIBRARY = {"libc.so.6", "libm.so.6", "libdl.so.2", "libpthread.so.0", "librt.so.1"}
# glibc's own loader, there wherever the program runs at all; thread-local
# storage in a shared library asks it for __tls_get_addr. Its symbol
# versions are checked as the others' are.
DYNAMIC_LOADER = "ld-linux-x86-64.so.2"


def readelf(*args: str) -> str:
    return subprocess.run(["readelf", "-W", *args], check=True, capture_output=True,
                          text=True).stdout


def needed(library: str) -> list:
    return re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", readelf("-d", library))


def version_references(library: str) -> list:
    """(library file, version name) for every version the file asks for."""
    refs = []
    current = None
    for line in readelf("-V", library).splitlines():
        m = re.search(r"File: (\S+)\s+Cnt:", line)
        if m:
            current = m.group(1)
            continue
        m = re.search(r"Name: (\S+)\s+Flags:", line)
        if m and current:
            refs.append((current, m.group(1)))
    return refs


def problems(library: str) -> list:
    found = []
    for lib in needed(library):
        if lib == DYNAMIC_LOADER:
            continue
        if lib not in POLICY_LIBRARIES:
            found.append(f"needs {lib}, which manylinux_2_31 does not allow")
        elif lib not in C_LIBRARY:
            found.append(f"needs {lib}, which should be linked in statically")
    for lib, name in version_references(library):
        m = re.fullmatch(r"([A-Z]+)_([0-9.]+)", name)
        if not m or m.group(1) not in POLICY_VERSIONS:
            found.append(f"asks {lib} for {name}, a version the policy does not know")
            continue
        version = tuple(int(p) for p in m.group(2).split("."))
        if version > POLICY_VERSIONS[m.group(1)]:
            limit = ".".join(map(str, POLICY_VERSIONS[m.group(1)]))
            found.append(f"asks {lib} for {name}, past the policy's {m.group(1)}_{limit}")
    return found


def main() -> int:
    if len(sys.argv) != 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    library = sys.argv[1]
    found = problems(library)
    for text in found:
        print(f"{library}: {text}")
    if found:
        return 1
    glibc = max((tuple(int(p) for p in n.split("_")[1].split(".")), n)
                for _, n in version_references(library) if n.startswith("GLIBC_"))[1]
    print(f"{library}: manylinux_2_31 ok; needs {', '.join(needed(library))}; newest {glibc}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
