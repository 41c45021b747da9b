"""Readers and actions on the session's X display, built on xprop, xwininfo, xdotool, wmctrl,
xev and ImageMagick's import. Window ids are ints. Readers of a window that no longer exists
raise NotReady (wait_for takes that as "not yet")."""

from __future__ import annotations

import codecs
import re
import subprocess
from pathlib import Path
from typing import Optional

from .keymap import ensure_keys
from .waiting import NotReady, scaled

_ERE_SPECIAL = set(".[]()*+?{}|^$\\")


def _ere_escape(text: str) -> str:
    return "".join("\\" + c if c in _ERE_SPECIAL else c for c in text)


def _ints(text: str) -> list[int]:
    return [int(x) for x in re.findall(r"-?\d+", text)]


class MapWatch:
    """Records the structure events of one window (xev) from the moment it is created, so a test
    can tell that a window was never mapped, not even for an instant between two polls."""

    def __init__(self, app, win: int):
        self.app = app
        self.win = win

    def events(self) -> list[str]:
        return re.findall(r"^(\w+Notify) event", self.app.stdout(), re.M)

    def ever_mapped(self) -> bool:
        # A reparenting window manager reparents only windows that were mapped.
        return any(e in ("MapNotify", "ReparentNotify") for e in self.events())

    def ready(self) -> bool:
        # map_watch sets a property of its own once; xev reports it only after selecting events.
        return "PropertyNotify" in self.events()


class X11:
    """Mixin for Session: needs self.env, self.artifacts, self.test_name, self.start_service."""

    # ----- plumbing -----

    def x(self, *argv: str, check: bool = True, timeout: float = 10,
          c_locale: bool = False) -> subprocess.CompletedProcess:
        """Runs an X tool against the session's display; returns the completed process."""
        env = self.env
        if c_locale:  # xprop then writes every non-ASCII byte as an octal escape
            env["LC_ALL"] = "C"
        p = subprocess.run(list(argv), env=env, capture_output=True, text=True,
                           timeout=scaled(timeout))
        if check and p.returncode != 0:
            raise NotReady(f"{' '.join(argv)} failed ({p.returncode}): {p.stderr.strip()}")
        return p

    def xprop(self, win: Optional[int], *props: str) -> str:
        target = ["-root"] if win is None else ["-id", str(win)]
        return self.x("xprop", *target, *props).stdout

    def _prop(self, win: Optional[int], name: str) -> Optional[str]:
        """The text after '=' / ':' for one property, or None when the property is absent."""
        out = self.xprop(win, name)
        if "not found" in out or "no such atom" in out:
            return None
        m = re.match(rf"{re.escape(name)}\([^)]*\)\s*(?:=|:)\s?(.*)", out, re.S)
        return m.group(1).strip() if m else None

    # ----- finding windows -----

    def wm_check_window(self) -> Optional[int]:
        """The window manager's _NET_SUPPORTING_WM_CHECK window, or None without a WM."""
        out = self.x("xprop", "-root", "_NET_SUPPORTING_WM_CHECK", check=False).stdout
        m = re.search(r"window id # (0x[0-9a-fA-F]+)", out)
        return int(m.group(1), 16) if m else None

    def window_title(self, win: int) -> Optional[str]:
        """_NET_WM_NAME (else WM_NAME) as text, or None."""
        for name in ("_NET_WM_NAME", "WM_NAME"):
            out = self.x("xprop", "-id", str(win), name, c_locale=True).stdout
            m = re.match(rf'{name}\([^)]*\) = "(.*)"\s*$', out, re.S)
            if m:
                raw = codecs.escape_decode(m.group(1).encode("ascii"))[0]
                return raw.decode("utf-8", "replace")
        return None

    def find_windows(self, title: str) -> list[int]:
        """Every X window, mapped or not, whose title is exactly `title`."""
        p = self.x("xdotool", "search", "--name", f"^{_ere_escape(title)}$", check=False)
        ids = [int(s) for s in p.stdout.split()]
        out = []
        for w in ids:
            try:
                if self.window_title(w) == title:
                    out.append(w)
            except NotReady:
                continue
        return out

    def find_window(self, title: str) -> Optional[int]:
        """The one window titled `title`, None when there is none; fails when there are several."""
        ws = self.find_windows(title)
        if len(ws) > 1:
            raise AssertionError(f"expected one window titled {title!r}, found {len(ws)}: "
                                 + ", ".join(hex(w) for w in ws))
        return ws[0] if ws else None

    def window(self, title: str, timeout: float = 20, watch=None) -> int:
        """Waits for the window titled `title` to exist (mapped or not) and returns its id."""
        return self.wait_for(lambda: self.find_window(title), timeout,
                             f"a window titled {title!r} to exist", watch=watch)

    def window_exists(self, win: int) -> bool:
        return self.x("xwininfo", "-id", str(win), check=False).returncode == 0

    # ----- window state -----

    def xwininfo(self, win: int) -> dict[str, str]:
        # xwininfo also walks the window's ancestors; one the window manager destroys meanwhile
        # (a frame, as the window unmaps) fails the query with Bad Window although the window is
        # there: ask again, a few times, before saying so.
        for attempt in range(3):
            try:
                out = self.x("xwininfo", "-id", str(win)).stdout
                break
            except NotReady:
                if attempt == 2:
                    raise
        info = {}
        for line in out.splitlines():
            k, sep, v = line.strip().partition(":")
            if sep:
                info[k.strip()] = v.strip()
        return info

    def map_state(self, win: int) -> str:
        """'IsViewable', 'IsUnMapped' or 'IsUnviewable' (mapped inside an unmapped parent)."""
        return self.xwininfo(win)["Map State"]

    def is_mapped(self, win: int) -> bool:
        """True when the window is on screen (viewable)."""
        return self.map_state(win) == "IsViewable"

    def wm_state(self, win: int) -> Optional[str]:
        """ICCCM WM_STATE: 'Normal', 'Iconic', 'Withdrawn', or None when the WM set none."""
        out = self.xprop(win, "WM_STATE")
        m = re.search(r"window state:\s*(\w+)", out)
        return m.group(1) if m else None

    def geometry(self, win: int) -> tuple[int, int, int, int]:
        """Client area: absolute x, y, width, height."""
        i = self.xwininfo(win)
        return (int(i["Absolute upper-left X"]), int(i["Absolute upper-left Y"]), int(i["Width"]),
                int(i["Height"]))

    def client_size(self, win: int) -> tuple[int, int]:
        return self.geometry(win)[2:]

    def frame_extents(self, win: int) -> Optional[tuple[int, int, int, int]]:
        """_NET_FRAME_EXTENTS as (left, right, top, bottom), or None."""
        v = self._prop(win, "_NET_FRAME_EXTENTS")
        return tuple(_ints(v)[:4]) if v else None

    def frame_position(self, win: int) -> tuple[int, int]:
        """Top-left corner of the window manager's frame (client corner minus the extents)."""
        x, y, _, _ = self.geometry(win)
        left, _, top, _ = self.frame_extents(win) or (0, 0, 0, 0)
        return x - left, y - top

    def frame_geometry(self, win: int) -> tuple[int, int, int, int]:
        x, y, w, h = self.geometry(win)
        left, right, top, bottom = self.frame_extents(win) or (0, 0, 0, 0)
        return x - left, y - top, w + left + right, h + top + bottom

    def centre_offset(self, win: int) -> tuple[int, int]:
        """How far the frame's centre lies from the work area's centre (x, y), in pixels."""
        fx, fy, fw, fh = self.frame_geometry(win)
        ax, ay, aw, ah = self.workarea()
        return (fx + fw // 2) - (ax + aw // 2), (fy + fh // 2) - (ay + ah // 2)

    def is_centred(self, win: int, slack: Optional[int] = None) -> bool:
        """Centred in the work area, within the frame's size (a program may centre the client
        area or the frame; GDK cannot know the frame before the first map) unless slack given."""
        if slack is None:
            left, right, top, bottom = self.frame_extents(win) or (0, 0, 0, 0)
            slack = max(left + right, top + bottom) + 1
        dx, dy = self.centre_offset(win)
        return abs(dx) <= slack and abs(dy) <= slack

    def net_wm_state(self, win: int) -> set[str]:
        """Atom names of _NET_WM_STATE (openbox never lists STICKY: read net_wm_desktop)."""
        v = self._prop(win, "_NET_WM_STATE")
        return set(re.findall(r"_NET_WM_STATE_\w+", v or ""))

    def net_wm_desktop(self, win: int) -> Optional[int]:
        """_NET_WM_DESKTOP; 4294967295 (0xFFFFFFFF) means all workspaces."""
        v = self._prop(win, "_NET_WM_DESKTOP")
        return _ints(v)[0] if v else None

    def allowed_actions(self, win: int) -> set[str]:
        v = self._prop(win, "_NET_WM_ALLOWED_ACTIONS")
        return set(re.findall(r"_NET_WM_ACTION_\w+", v or ""))

    def window_type(self, win: int) -> set[str]:
        v = self._prop(win, "_NET_WM_WINDOW_TYPE")
        return set(re.findall(r"_NET_WM_WINDOW_TYPE_\w+", v or ""))

    def normal_hints(self, win: int) -> dict[str, tuple[int, int]]:
        """WM_NORMAL_HINTS sizes: keys among 'min', 'max', 'base', 'inc'."""
        out = self.xprop(win, "WM_NORMAL_HINTS")
        hints = {}
        for key, label in (("min", "minimum size"), ("max", "maximum size"), ("base", "base size"),
                           ("inc", "resize increment")):
            m = re.search(rf"{label}: (\d+) by (\d+)", out)
            if m:
                hints[key] = (int(m.group(1)), int(m.group(2)))
        return hints

    def is_resizable(self, win: int) -> bool:
        h = self.normal_hints(win)
        return not ("min" in h and "max" in h and h["min"] == h["max"])

    def active_window(self) -> Optional[int]:
        v = self._prop(None, "_NET_ACTIVE_WINDOW")
        m = re.search(r"0x[0-9a-fA-F]+", v or "")
        value = int(m.group(0), 16) if m else 0
        return value or None

    def workarea(self) -> tuple[int, int, int, int]:
        """_NET_WORKAREA of the current desktop: x, y, width, height."""
        v = self._prop(None, "_NET_WORKAREA")
        if not v:
            raise NotReady("no _NET_WORKAREA on the root window")
        return tuple(_ints(v)[:4])

    def client_list(self) -> list[int]:
        v = self._prop(None, "_NET_CLIENT_LIST")
        return [int(h, 16) for h in re.findall(r"0x[0-9a-fA-F]+", v or "")]

    # ----- watching -----

    def map_watch(self, win: int) -> MapWatch:
        """Starts recording the window's map/unmap events; see MapWatch."""
        app = self.start_service(["stdbuf", "-oL", "xev", "-id", str(win), "-event", "structure",
                                  "-event", "property"], f"xev-{win:x}")
        watch = MapWatch(app, win)

        def ping():
            # a property change xev must report once it listens (repeated until it does)
            self.x("xprop", "-id", str(win), "-f", "_VANTEL_E2E_PING", "8s", "-set",
                   "_VANTEL_E2E_PING", "1")
            return watch.ready()

        self.wait_for(ping, 10, f"xev to watch window {win:#x}", interval=0.2, watch=app)
        return watch

    # ----- actions -----

    def close_window(self, win: int) -> None:
        """Asks the window manager to close the window (_NET_CLOSE_WINDOW, like the title-bar
        button); `xdotool windowclose` would destroy it instead."""
        self.x("wmctrl", "-i", "-c", hex(win))

    def activate(self, win: int) -> None:
        """Raises and focuses the window through the window manager, and waits until it is."""
        self.x("xdotool", "windowactivate", "--sync", str(win), timeout=15)

    def minimize(self, win: int) -> None:
        self.x("xdotool", "windowminimize", "--sync", str(win), timeout=15)

    def type_text(self, win: int, text: str, delay_ms: int = 30) -> None:
        """Activates the window, then types text into whatever has the keyboard focus there.
        Letters missing from the keymap (accented ones) are put on spare keycodes first."""
        if not text.isascii():
            ensure_keys(self.display, text)
        self.activate(win)
        self.x("xdotool", "type", "--delay", str(delay_ms), "--", text, timeout=60)

    def key(self, win: int, *keys: str) -> None:
        """Activates the window, then presses keys given in xdotool syntax ('Return', 'ctrl+a')."""
        self.activate(win)
        self.x("xdotool", "key", "--delay", "30", *keys, timeout=30)

    def click(self, win: int, x: int, y: int, button: int = 1) -> None:
        """Clicks at client coordinates (x, y) of the window."""
        self.activate(win)
        self.x("xdotool", "mousemove", "--window", str(win), str(x), str(y), "click", str(button))

    def screenshot(self, name: str) -> Path:
        """Saves the whole screen as artifacts/<test>-<name>.png and returns the path."""
        self.artifacts.mkdir(parents=True, exist_ok=True)
        path = self.artifacts / f"{self.test_name}-{name}.png"
        self.x("import", "-window", "root", str(path), timeout=30)
        return path
