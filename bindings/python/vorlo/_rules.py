"""The rules this module shares with the library's other hosts (vorlo-gif,
the Node package): the limits, the whole-job progress estimate's constants,
and the texts of a refused job. They are kept once, in the source tree's
``rules/host_rules.json``: a built package carries a copy beside this file
(make_wheel.py and setup.py put it there), and a checkout reads the tree's."""

from __future__ import annotations

import json
import os
import re
from typing import Any, Dict, Mapping, Union

_HERE = os.path.dirname(os.path.abspath(__file__))
_RULES_PLACES = (
    os.path.join(_HERE, "host_rules.json"),
    os.path.join(_HERE, os.pardir, os.pardir, os.pardir, "rules", "host_rules.json"),
)


def _read_rules() -> Dict[str, Any]:
    for place in _RULES_PLACES:
        if os.path.isfile(place):
            with open(place, encoding="utf-8") as file:
                rules: Dict[str, Any] = json.load(file)
                return rules
    raise ImportError("the vorlo package has no host_rules.json; looked at " + ", ".join(_RULES_PLACES))


RULES: Dict[str, Any] = _read_rules()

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
