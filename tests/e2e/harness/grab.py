"""Pictures of one window as a person sees it, taken once its animations have settled."""

from __future__ import annotations

import re
import shutil
import subprocess
from pathlib import Path

# Two grabs 0.2 s apart that differ in no more pixels than this show a window whose entrance
# animations are over: the countdown ring and the status pill's pulse move a few hundred pixels
# at most, a digit flipping or a card sliding in moves thousands.
SETTLED_PIXELS = 600


def grab(session, win: int, dest: Path) -> None:
    """Saves the client area of `win` as it is on screen (what covers it included)."""
    x, y, w, h = session.geometry(win)
    session.x("import", "-window", "root", "-crop", f"{w}x{h}+{x}+{y}", "+repage", str(dest),
              timeout=30)


def differing_pixels(a: Path, b: Path) -> int:
    p = subprocess.run(["compare", "-metric", "AE", "-fuzz", "8%", str(a), str(b), "null:"],
                       capture_output=True, text=True, timeout=30)
    m = re.match(r"\s*([0-9.e+]+)", p.stderr)
    if p.returncode not in (0, 1) or not m:
        raise AssertionError(f"compare failed ({p.returncode}): {p.stderr}")
    return int(float(m.group(1)))


def settled_grab(session, win: int, dest: Path, timeout: float = 10.0) -> Path:
    """Saves the client area of `win` at `dest` once it has stopped moving; returns `dest`."""
    dest.parent.mkdir(parents=True, exist_ok=True)
    prev, cur = session.tmp / "grab-prev.png", session.tmp / "grab-cur.png"
    grab(session, win, prev)

    def settled():
        grab(session, win, cur)
        n = differing_pixels(prev, cur)
        shutil.move(cur, prev)
        return n <= SETTLED_PIXELS

    session.wait_for(settled, timeout, f"the window to settle for {dest.name}", interval=0.2)
    shutil.copy(prev, dest)
    return dest
