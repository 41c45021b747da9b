"""The program's processes as /proc shows them. The process a test starts stays a small
supervising parent; the screen (windows, tray, page host) runs in its child, which the parent
starts again when it dies; WebKit's web and network processes are the screen's children."""

from __future__ import annotations

import os
from typing import Optional

PROGRAM_COMM = "vantel-fichaje-pc"[:15]  # the kernel keeps 15 characters of a name
WEB_COMM = "WebKitWebProces"


def _stat(pid: int) -> Optional[tuple[str, str, int]]:
    """(comm, state, ppid) of a process, or None when it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            text = f.read()
    except OSError:
        return None
    comm = text[text.index("(") + 1:text.rindex(")")]
    state, ppid = text[text.rindex(")") + 2:].split()[:2]
    return comm, state, int(ppid)


def children(pid: int, comm: Optional[str] = None) -> list[int]:
    """Live (not zombie) children of `pid`, those named `comm` when given."""
    out = []
    for name in os.listdir("/proc"):
        if name.isdigit():
            st = _stat(int(name))
            if st and st[2] == pid and st[1] != "Z" and (comm is None or st[0] == comm):
                out.append(int(name))
    return out


def screen_pid(app) -> Optional[int]:
    """The live screen process under the program `app` started, or None between two."""
    found = children(app.pid, PROGRAM_COMM)
    return found[0] if len(found) == 1 else None


def web_processes(app) -> list[int]:
    """Pids of the WebKitWebProcess children of the program's screen process."""
    screen = screen_pid(app)
    return children(screen, WEB_COMM) if screen else []


class NewChildWatch:
    """Sees a process named `comm` appear under a parent soon after it does: each poll reads only
    the processes it has not seen before."""

    def __init__(self, comm: str):
        self.comm = comm
        self.seen = {int(n) for n in os.listdir("/proc") if n.isdigit()}

    def poll(self, parent: int) -> Optional[int]:
        for name in os.listdir("/proc"):
            if not name.isdigit() or int(name) in self.seen:
                continue
            pid = int(name)
            st = _stat(pid)
            if st is None:
                continue
            if st[0] != self.comm:
                # Between fork and exec a child still bears its parent's name: look again later.
                if st[0] != PROGRAM_COMM:
                    self.seen.add(pid)
                continue
            self.seen.add(pid)
            if st[2] == parent:
                return pid
        return None


def tree(pid: int) -> list[int]:
    """`pid` and every live process below it, parents before their children."""
    out, todo = [], [pid]
    while todo:
        p = todo.pop(0)
        if _stat(p) is None:
            continue
        out.append(p)
        todo.extend(children(p))
    return out


def stacks(pid: int, timeout: float = 30.0) -> str:
    """Every thread's backtrace of each process in `pid`'s tree, as gdb prints them, for a test
    that failed while the program still ran: a wedged start or loop shows where it waits. Empty
    when gdb is missing."""
    import shutil
    import subprocess
    if not shutil.which("gdb"):
        return ""
    parts = []
    for p in tree(pid):
        st = _stat(p)
        try:
            out = subprocess.run(
                ["gdb", "-batch", "-nx", "-p", str(p), "-ex", "thread apply all bt 40"],
                capture_output=True, text=True, timeout=timeout).stdout
        except (subprocess.TimeoutExpired, OSError) as e:
            out = f"gdb failed: {e}"
        lines = [l for l in out.splitlines() if l.startswith(("Thread ", "#"))]
        parts.append(f"==== pid {p} ({st[0] if st else '?'})\n" + "\n".join(lines))
    # Children that ended and were never waited for (a web process nobody noticed ending).
    walked = set(tree(pid))
    for name in os.listdir("/proc"):
        if name.isdigit():
            st = _stat(int(name))
            if st and st[1] == "Z" and st[2] in walked:
                parts.append(f"==== pid {name} ({st[0]}) ended, not waited for by {st[2]}")
    return "\n".join(parts)
