"""Where libvorlo is looked for, in order, and what the error says when none
of those places has one that loads. The same order as the Node package's:

1. ``$VORLO_LIBRARY``;
2. the library the manylinux wheel carries (``vorlo/_bundle``), with FFmpeg
   inside, when this system's glibc is one it runs on;
3. beside the module, ``ctypes.util.find_library``, then the dynamic
   loader's search path (a libvorlo installed from the Debian packages or
   built from source).
"""

from __future__ import annotations

import ctypes.util
import json
import os
import platform
from typing import Callable, List, Mapping, NamedTuple, Optional, Tuple, TypeVar

from ._errors import LibraryNotFoundError

LIBRARY_ENV = "VORLO_LIBRARY"
SONAME = "libvorlo.so.1"
BUNDLE_DIR = "_bundle"
_NAMES_BESIDE_MODULE = (SONAME, "libvorlo.so")
_HERE = os.path.dirname(os.path.abspath(__file__))

T = TypeVar("T")


class Candidate(NamedTuple):
    description: str
    # None: the place had nothing to offer.
    target: Optional[str]
    # Why a place found is not tried, or None.
    skipped: Optional[str] = None


def runtime_glibc() -> Optional[str]:
    """The glibc this process runs on, as "2.36", or None on another C library."""
    name, version = platform.libc_ver()
    return version if name == "glibc" and version else None


def _at_least(have: str, need: str) -> bool:
    def parts(v: str) -> List[int]:
        return [int(p) for p in v.split(".")]

    a, b = parts(have), parts(need)
    width = max(len(a), len(b))
    return a + [0] * (width - len(a)) >= b + [0] * (width - len(b))


def bundle_mismatch(needed: Optional[str], glibc: Optional[str]) -> Optional[str]:
    """Why the bundled library cannot run on this C library, or None if it can."""
    if glibc is None:
        return "it is built for glibc, and this system runs another C library (musl?)"
    if needed and not _at_least(glibc, needed):
        return f"it needs glibc {needed} or later; this system has glibc {glibc}"
    return None


def _bundle_candidate(package_dir: str, glibc: Optional[str]) -> Candidate:
    description = "the library inside the wheel"
    directory = os.path.join(package_dir, BUNDLE_DIR)
    library = os.path.join(directory, SONAME)
    if not os.path.exists(library):
        return Candidate(description, None, "not in this installation (the pure wheel)")
    try:
        with open(os.path.join(directory, "bundle.json"), encoding="utf-8") as f:
            needed = json.load(f).get("glibc")
    except (OSError, ValueError):
        needed = None
    return Candidate(description, library, bundle_mismatch(needed, glibc))


def library_candidates(
    env: Optional[Mapping[str, str]] = None,
    package_dir: str = _HERE,
    glibc: Optional[str] = None,
    detect_glibc: bool = True,
) -> List[Candidate]:
    """Places to load the library from, in order."""
    variables: Mapping[str, str] = os.environ if env is None else env
    if detect_glibc and glibc is None:
        glibc = runtime_glibc()
    explicit = variables.get(LIBRARY_ENV) or None
    candidates = [Candidate(f"${LIBRARY_ENV}", explicit, None if explicit else "not set")]
    candidates.append(_bundle_candidate(package_dir, glibc))
    for name in _NAMES_BESIDE_MODULE:
        candidates.append(Candidate("beside the module", os.path.join(package_dir, name)))
    candidates.append(
        Candidate("ctypes.util.find_library('vorlo')", ctypes.util.find_library("vorlo"))
    )
    candidates.append(Candidate("the dynamic loader's search path", SONAME))
    return candidates


def explain_not_found(tried: List[str], glibc: Optional[str] = None) -> str:
    """The text of the error raised when no candidate loaded."""
    glibc = glibc or runtime_glibc()
    libc = f"glibc {glibc}" if glibc else "not glibc (musl?)"
    return (
        "cannot load the vorlo shared library; looked in:\n"
        + "\n".join(f"  - {line}" for line in tried)
        + f"\nThis system's C library: {libc}; the wheel with the library inside "
        "(manylinux_2_31_x86_64) needs Linux on x86-64 with glibc 2.31 or later.\n"
        "To fix it, either:\n"
        "  - install that wheel (vorlo-*-py3-none-manylinux_2_31_x86_64.whl) in place "
        "of the pure one (pip install --force-reinstall FILE.whl);\n"
        f"  - or install libvorlo for your system ({SONAME}, e.g. the Debian package) "
        f"where the dynamic loader finds it, or set {LIBRARY_ENV} to its path."
    )


def _describe_failure(target: str, failure: OSError) -> str:
    # dlerror() texts usually start with the file name already.
    reason = str(failure)
    return reason if target in reason else f"{target}: {reason}"


def load_library(load: Callable[[str], T]) -> Tuple[T, str]:
    """Load the first of ``library_candidates()`` that ``load`` takes (it
    raises OSError for one it does not); return the library and the path
    or name it was loaded by."""
    tried: List[str] = []
    for description, target, skipped in library_candidates():
        if target is None or skipped:
            tried.append(f"{description}: {skipped or 'found nothing'}")
            continue
        try:
            return load(target), target
        except OSError as failure:
            tried.append(f"{description}: {_describe_failure(target, failure)}")
    raise LibraryNotFoundError(explain_not_found(tried))
