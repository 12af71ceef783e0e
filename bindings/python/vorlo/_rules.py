"""The rules this module shares with the library's other hosts (vorlo-gif,
the Node package): the limits, the whole-job progress estimate's constants,
and the texts of a refused job. They are read from ``host_rules.json``
beside this file, a copy of the source tree's ``rules/host_rules.json``."""

from __future__ import annotations

import json
import os
import re
from typing import Any, Dict, Mapping, Union

_RULES_PATH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "host_rules.json")

with open(_RULES_PATH, encoding="utf-8") as _file:
    RULES: Dict[str, Any] = json.load(_file)
del _file

LIMITS: Dict[str, int] = dict(RULES["limits"])
DECODE_SHARE: float = RULES["progress"]["decode_share"]
MAX_UNFINISHED: float = RULES["progress"]["max_unfinished"]

_PLACEHOLDER = re.compile(r"\{([a-z_]+)\}")


def settled_width(requested: int) -> int:
    """The GIF width the library makes of a requested width."""
    if requested <= 0:
        return LIMITS["default_width"]
    return max(LIMITS["min_width"], min(LIMITS["max_width"], requested))


def settled_fps(requested: int) -> int:
    """The GIF frame rate the library makes of a requested one."""
    return LIMITS["default_fps"] if requested <= 0 else min(requested, LIMITS["max_fps"])


def refusal_key(code: int) -> str:
    """The key of the text for a negative ``vorlo_start()`` result."""
    return str(RULES["refusals"]["by_code"].get(str(code), "unknown"))


def refusal_text(key: Union[str, int], values: Mapping[str, object]) -> str:
    """The refusal text ``key`` (a text's key or a ``vorlo_start()`` code)
    with each ``{name}`` filled in from ``values`` or the limits; a name
    found in neither stays as written."""
    if isinstance(key, int):
        key = refusal_key(key)
    texts = RULES["refusals"]["texts"]
    text = texts.get(key, texts["unknown"])

    def fill(match: "re.Match[str]") -> str:
        name = match.group(1)
        if name in values:
            return str(values[name])
        return str(LIMITS[name]) if name in LIMITS else match.group(0)

    return _PLACEHOLDER.sub(fill, text)
