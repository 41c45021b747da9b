"""The process tree of a program as /proc shows it: the benchmarks and the soak measure the
program together with WebKit's web and network processes, which are its children."""

from __future__ import annotations

from pathlib import Path
from typing import Optional


def stat_fields(pid: int) -> Optional[list[str]]:
    """Fields of /proc/PID/stat after the command name (index 0 is the state), or None."""
    try:
        text = Path(f"/proc/{pid}/stat").read_text()
    except OSError:
        return None
    return text.rsplit(")", 1)[1].split()


def process_tree(root: int) -> list[int]:
    """root and all its live descendants."""
    children: dict[int, list[int]] = {}
    for d in Path("/proc").iterdir():
        if d.name.isdigit():
            f = stat_fields(int(d.name))
            if f and f[0] != "Z":
                children.setdefault(int(f[1]), []).append(int(d.name))
    out, todo = [], [root]
    while todo:
        pid = todo.pop()
        if stat_fields(pid) is not None:
            out.append(pid)
        todo.extend(children.get(pid, []))
    return out
