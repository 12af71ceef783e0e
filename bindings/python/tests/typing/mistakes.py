"""Mistakes the type hints must catch; each line marked below is one."""

from __future__ import annotations

import vorlo

vorlo.convert("a.mkv", "b.gif", start="1.5")  # expect: "start"
vorlo.convert("a.mkv", "b.gif", wait="no")  # expect: "wait"
vorlo.convert("a.mkv", "b.gif", 0.0, None, 320, 12, None, True)  # expect: positional
vorlo.convert("a.mkv", "b.gif").widht  # expect: widht
vorlo.Job("a.mkv", "b.gif").cancel().upper()  # expect: "bool"
frames: str = vorlo.convert("a.mkv", "b.gif").frames  # expect: assignment
size: int = vorlo.convert_async("a.mkv", "b.gif")  # expect: Coroutine
vorlo.convert("a.mkv", "b.gif", duration="2")  # expect: "duration"
codec: int = vorlo.probe("a.mkv")["streams"][0]["codec"]  # expect: assignment
vorlo.probe("a.mkv")["length_ms"]  # expect: "length_ms"
