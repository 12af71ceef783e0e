"""Where the shared library is looked for, in order, and loading the first
place that holds it. Every place the module may find libvorlo is named here
and nowhere else."""

from __future__ import annotations

import ctypes.util
import os
from typing import Callable, List, Optional, Tuple, TypeVar

from ._errors import LibraryNotFoundError

LIBRARY_ENV = "VORLO_LIBRARY"
SONAME = "libvorlo.so.1"
_NAMES_BESIDE_MODULE = (SONAME, "libvorlo.so")

T = TypeVar("T")


def library_candidates() -> List[Tuple[str, Optional[str]]]:
    """Places to load the library from, in order, as (description, target).

    A target of None records a search that found nothing, so the error
    message can still say it was tried.
    """
    candidates: List[Tuple[str, Optional[str]]] = []
    explicit = os.environ.get(LIBRARY_ENV)
    if explicit:
        candidates.append((f"${LIBRARY_ENV}", explicit))
    here = os.path.dirname(os.path.abspath(__file__))
    for name in _NAMES_BESIDE_MODULE:
        candidates.append(("beside the module", os.path.join(here, name)))
    found = ctypes.util.find_library("vorlo")
    candidates.append(("ctypes.util.find_library('vorlo')", found))
    candidates.append(("the dynamic loader's search path", SONAME))
    return candidates


def _describe_failure(target: str, failure: OSError) -> str:
    # dlerror() texts usually start with the file name already.
    reason = str(failure)
    return reason if target in reason else f"{target}: {reason}"


def load_library(load: Callable[[str], T]) -> Tuple[T, str]:
    """Load the first of ``library_candidates()`` that ``load`` takes (it
    raises OSError for one it does not); return the library and the path
    or name it was loaded by."""
    tried: List[str] = []
    for description, target in library_candidates():
        if target is None:
            tried.append(f"  - {description}: found nothing")
            continue
        try:
            return load(target), target
        except OSError as failure:
            tried.append(f"  - {description}: {_describe_failure(target, failure)}")
    raise LibraryNotFoundError(
        "cannot load the vorlo shared library; looked in:\n"
        + "\n".join(tried)
        + f"\nSet {LIBRARY_ENV} to the path of {SONAME}, or install it where the"
        " system's dynamic loader finds it."
    )
