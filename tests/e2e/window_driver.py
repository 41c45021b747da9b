"""Drives the page bridge's window commands of the real application through the test-only
window_commands_driver program (tests/e2e/support/window_commands_driver.cpp), and other shared
pieces of the window and tray tests."""

from __future__ import annotations

import os
import re
from pathlib import Path

MAIN_TITLE = "Vantel Fichaje · Pantalla"
POPUP_TITLE = "Código para fichar"
TOOLTIP = "Vantel Fichaje · Pantalla del local"
ALL_DESKTOPS = 0xFFFFFFFF
SUPPORT = Path(__file__).resolve().parent / "support"


class Driver:
    """The application started under the driver; `invoke` calls a command as the page does."""

    def __init__(self, session, build_dir: Path, *args: str, env_extra=None):
        binary = build_dir / "tests" / "window_commands_driver"
        if not binary.is_file():
            raise AssertionError(f"{binary} is missing: build the window_commands_driver target")
        self.session = session
        self.fifo = session.root / "driver.fifo"
        os.mkfifo(self.fifo)
        self.app = session.start([str(binary), str(self.fifo), *args], name="driver",
                                 env_extra=env_extra, clean_output=True)
        self.sent = 0

    def invoke(self, command: str, args: str = "{}", timeout: float = 20) -> tuple[str, str]:
        """Returns ("ok", JSON) or ("refused", text) once the page has the command's answer."""
        self.sent += 1
        n = self.sent
        with open(self.fifo, "w") as f:
            f.write(f"{command} {args}\n")
        pattern = re.compile(rf"^RESULT {n} (ok|refused) (.*)$", re.M)
        m = self.session.wait_for(lambda: pattern.search(self.app.stdout()), timeout,
                                  f"the answer to {command} {args}", watch=self.app)
        return m.group(1), m.group(2)

    def invoke_together(self, *calls: tuple[str, str], timeout: float = 20) -> list[tuple[str, str]]:
        """Sends every (command, args) in one write, so the page has them all in flight at once;
        returns their answers in the order sent."""
        first = self.sent + 1
        self.sent += len(calls)
        with open(self.fifo, "w") as f:
            f.write("".join(f"{command} {args}\n" for command, args in calls))
        answers = []
        for n in range(first, self.sent + 1):
            pattern = re.compile(rf"^RESULT {n} (ok|refused) (.*)$", re.M)
            m = self.session.wait_for(lambda: pattern.search(self.app.stdout()), timeout,
                                      f"the answer to call {n}", watch=self.app)
            answers.append((m.group(1), m.group(2)))
        return answers

    def wait_page(self, timeout: float = 30) -> str:
        """Waits until the main window's page has its bridge; returns leer_token's answer."""
        def ready():
            kind, value = self.invoke("leer_token")
            return value if kind == "ok" else None
        return self.session.wait_for(ready, timeout, "the main page's bridge", interval=0.2,
                                     watch=self.app)

    def ok(self, command: str, args: str = "{}") -> str:
        kind, value = self.invoke(command, args)
        assert kind == "ok", f"{command} {args} refused: {value}"
        return value

    def main_window(self) -> int:
        return self.session.window(MAIN_TITLE, watch=self.app)


def start_dock(session, strut=(60, 40)) -> tuple[int, int, int, int]:
    """A panel on the left (strut[0] px) and the top (strut[1] px); returns the work area."""
    dock = session.start_python(SUPPORT / "dock.py", name="dock")
    session.wait_for(lambda: "started" in dock.stdout(), 20, "the dock to start", watch=dock)
    win = session.window("e2e dock", watch=dock)
    left, top = strut
    sw, sh = _screen(session)
    value = f"{left},0,{top},0,0,{sh - 1},0,0,0,{sw - 1},0,0"
    session.x("xprop", "-id", str(win), "-f", "_NET_WM_STRUT_PARTIAL", "32c", "-set",
              "_NET_WM_STRUT_PARTIAL", value)
    expected = (left, top, sw - left, sh - top)
    session.wait_for(lambda: session.workarea() == expected, 10,
                     f"the work area to become {expected}")
    return expected


def _screen(session) -> tuple[int, int]:
    info = session.x("xwininfo", "-root").stdout
    w = int(re.search(r"Width: (\d+)", info).group(1))
    h = int(re.search(r"Height: (\d+)", info).group(1))
    return w, h


def centred_frame_origin(session, win: int) -> tuple[int, int]:
    """Where the frame's top-left corner belongs: centred in the work area, halves truncated."""
    ax, ay, aw, ah = session.workarea()
    _, _, fw, fh = session.frame_geometry(win)
    return ax + int((aw - fw) / 2), ay + int((ah - fh) / 2)


def is_exactly_centred(session, win: int) -> bool:
    if not session.frame_extents(win):
        return False
    return session.frame_position(win) == centred_frame_origin(session, win)
