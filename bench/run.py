#!/usr/bin/python3
"""Cost of the shop screen on a machine without a GPU, against a bare web view: prints a table.

    /usr/bin/python3 bench/run.py [--build-dir build-bench] [--rounds 5] [--compare]

Contestants, measured in alternating rounds (A B C, then C B A, ...) so that a machine shared
with other work weighs on each of them alike; every figure is the median over the rounds:

- this program (the build directory's binary; its CMakeCache.txt gives the service origin, the
  CA and the web acceleration policy), against the local stand-in service on that origin;
- the baseline: bench/baseline/bare_webview.c, one GTK window with one WebKitGTK web view
  (acceleration NEVER, like the program), built here, showing a static copy of the code display
  made from the real page (bench/baseline/copy_views.js) and page/app.css, with the per-frame
  ring script the page used to have (bench/baseline/ring.js); with --views also static copies of
  the linked view (its status dot pulsing by the style's first CSS animation, pulso.css) and of
  the pairing form (the caret in its field);
- Chromium in app mode on the same copy, when `chromium` is installed (--no-chromium skips it);
- with --compare, the program built in <build-dir>-accel with another acceleration policy.

Each runs on a private Xvfb + openbox + session bus. Figures: CPU of the process tree (and of
the X server while drawing) as % of one core, PSS of the tree, start to window mapped, and for
the program alone its reaction times (from the service's log and X events). --views measures
instead each view left open (pairing form, linked view, code display) and the hidden window,
the tree and the X server, against the bare web view showing the same view. bench/README.md
has the numbers and what they mean. These are measurements, not tests: nothing here passes or
fails on a figure.
"""

from __future__ import annotations

import argparse
import ctypes
import datetime
import json
import os
import re
import select
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable, Optional

REPO = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPO / "tests" / "e2e"))
sys.path.insert(0, str(REPO / "local_service"))
sys.path.insert(0, str(Path(__file__).resolve().parent))

from harness import NotReady, Session, built_service, cmake_cache_value  # noqa: E402
from servicio import Servicio  # noqa: E402
from proc_tree import process_tree, stat_fields  # noqa: E402

MAIN_TITLE = "Vantel Fichaje · Pantalla"
PROGRAM = "vantel-fichaje-pc"
BASELINE_TITLE = "bare web view"
CLK_TCK = os.sysconf("SC_CLK_TCK")
CARET_REST_S = 12


# --------------------------------------------------------------------------- /proc readers


def cpu_ticks(pid: int) -> Optional[int]:
    """utime + stime of one process in clock ticks, None when it is gone."""
    f = stat_fields(pid)
    return int(f[11]) + int(f[12]) if f else None


def comm(pid: int) -> str:
    try:
        return Path(f"/proc/{pid}/comm").read_text().strip()
    except OSError:
        return "?"


def pss_kb(pid: int) -> int:
    try:
        text = Path(f"/proc/{pid}/smaps_rollup").read_text()
    except OSError:
        return 0
    m = re.search(r"^Pss:\s+(\d+) kB", text, re.M)
    return int(m.group(1)) if m else 0


@dataclass
class Window:
    """CPU used during one measuring window, as % of one core, per process and in total."""

    seconds: float
    per_process: dict[str, float] = field(default_factory=dict)

    @property
    def total(self) -> float:
        return sum(self.per_process.values())


def measure_cpu(pids: Callable[[], list[int]], seconds: float) -> Window:
    """CPU of the processes pids() names over `seconds`. A process that appears during the
    window counts from zero; one that ends during it is lost (reported on stderr)."""
    start = {p: cpu_ticks(p) for p in pids()}
    t0 = time.monotonic()
    time.sleep(seconds)  # the measuring window itself
    elapsed = time.monotonic() - t0
    w = Window(elapsed)
    for p in set(start) | set(pids()):
        end = cpu_ticks(p)
        if end is None:
            print(f"  note: process {p} ended during the window", file=sys.stderr)
            continue
        used = (end - (start.get(p) or 0)) / CLK_TCK / elapsed * 100
        name = f"{comm(p)}[{p}]"
        w.per_process[name] = w.per_process.get(name, 0.0) + used
    return w


def settle(pids: Callable[[], list[int]], below: float, step: float = 1.0,
           limit: float = 12.0) -> float:
    """Waits until one `step` of CPU of pids() costs less than `below` % (start-up work over),
    at most `limit` seconds; returns the time it took."""
    t0 = time.monotonic()
    while time.monotonic() - t0 < limit:
        if measure_cpu(pids, step).total < below:
            break
    return time.monotonic() - t0


# --------------------------------------------------------------------------- X map clock


class MapClock:
    """Times when a client window becomes viewable, from X events rather than polling.

    Listens to the root window's substructure: openbox reparents a client into its frame when
    the client asks to be mapped (ReparentNotify on the root) and maps the frame once the client
    is mapped (MapNotify of the frame on the root), which is the moment it can be seen."""

    _CREATE, _MAP, _REPARENT = 16, 19, 21
    _SUBSTRUCTURE_NOTIFY = 1 << 19

    def __init__(self, display: str):
        x = ctypes.CDLL("libX11.so.6")
        x.XOpenDisplay.restype = ctypes.c_void_p
        x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x.XDefaultRootWindow.restype = ctypes.c_ulong
        x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        x.XSelectInput.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_long]
        x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        x.XPending.argtypes = [ctypes.c_void_p]
        x.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
        x.XConnectionNumber.argtypes = [ctypes.c_void_p]
        x.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self._x = x
        self._dpy = x.XOpenDisplay(display.encode())
        if not self._dpy:
            raise RuntimeError(f"cannot open display {display}")
        self._root = x.XDefaultRootWindow(self._dpy)
        x.XSelectInput(self._dpy, self._root, self._SUBSTRUCTURE_NOTIFY)
        x.XSync(self._dpy, 0)
        self._fd = x.XConnectionNumber(self._dpy)
        self._frame_of: dict[int, int] = {}

    def close(self) -> None:
        if self._dpy:
            self._x.XCloseDisplay(self._dpy)
            self._dpy = None

    def wait_viewable(self, accept: Callable[[int], bool], timeout: float,
                      alive: Callable[[], Optional[str]]) -> float:
        """monotonic() time at which a client window for which accept(window) holds became
        viewable; waits at most `timeout` seconds."""
        ev = (ctypes.c_long * 24)()  # XEvent: type at 0, event at 32, window at 40, parent at 48
        deadline = time.monotonic() + timeout
        while True:
            while self._x.XPending(self._dpy):
                self._x.XNextEvent(self._dpy, ctypes.byref(ev))
                now = time.monotonic()
                kind, event, win = ev[0] & 0xFFFFFFFF, ev[4], ev[5]
                if kind == self._REPARENT and event == self._root:
                    self._frame_of[ev[6]] = win  # frame -> client
                elif kind == self._MAP and event == self._root:
                    client = self._frame_of.get(win, win)
                    if accept(client):
                        return now
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("no matching window became viewable")
            gone = alive()
            if gone:
                raise RuntimeError(gone)
            select.select([self._fd], [], [], min(left, 0.5))


# --------------------------------------------------------------------------- contestants


class ProgramEnded(RuntimeError):
    """The measured program ended during a scenario: a finding, reported under the table."""


def split_by_role(w: Window, root: int, x_pid: Optional[int]) -> dict[str, float]:
    """CPU of a window by role: the UI (the program's screen process and its supervising parent,
    the root), WebKit's web and network processes, the X server, and the whole tree with the X
    server."""
    out = {"ui": 0.0, "web": 0.0, "net": 0.0, "x": 0.0, "other": 0.0}
    for name, used in w.per_process.items():
        pid = int(name.rsplit("[", 1)[1].rstrip("]"))
        if pid == x_pid:
            out["x"] += used
        elif pid == root or name.startswith(PROGRAM[:15]):
            out["ui"] += used
        elif name.startswith("WebKitWebProces"):
            out["web"] += used
        elif name.startswith("WebKitNetworkPr"):
            out["net"] += used
        else:
            out["other"] += used
    return out


def pss_by_role(root: int) -> dict[str, float]:
    """PSS in MB of the tree and of its UI (the screen process and its supervising parent), web
    and network processes."""
    out = {"all": 0.0, "ui": 0.0, "web": 0.0, "net": 0.0}
    for pid in process_tree(root):
        mb = pss_kb(pid) / 1024
        out["all"] += mb
        name = comm(pid)
        if pid == root or name.startswith(PROGRAM[:15]):
            out["ui"] += mb
        elif name.startswith("WebKitWebProces"):
            out["web"] += mb
        elif name.startswith("WebKitNetworkPr"):
            out["net"] += mb
    return out


def title_of(s: Session, win: int) -> Optional[str]:
    try:
        return s.window_title(win)
    except NotReady:
        return None


class Contestant:
    """One column of the table. round() gives a dict of figures (see ROWS)."""

    name = ""

    def __init__(self, work: Path, window_s: float, idle_s: float, starts: int):
        self.work = work
        self.window_s = window_s
        self.idle_s = idle_s
        self.starts = max(1, starts)  # starts per round; their median is the round's figure
        # What a round measures, from the command line: everything, the program's reactions
        # alone (--reactions-only) or starts alone (--starts-only).
        self.reactions_only = False
        self.starts_only = False
        self.views: list[str] = []  # --views: the views to measure, and nothing else
        self.notes: list[str] = []
        self._n = 0
        self.shots = 0

    def session(self, binary: Optional[Path] = None) -> Session:
        self._n += 1
        root = self.work / f"{re.sub(r'[^a-z0-9]+', '-', self.name.lower())}-{self._n}"
        return Session(root, self.artifacts, "bench", binary).open()

    @property
    def artifacts(self) -> Path:
        return self.work / "artifacts"

    def drawing(self, s: Session, root: int, fig: dict, shot: str) -> None:
        """The window is on screen: CPU of the tree and the X server over the window, then PSS."""
        time.sleep(3)  # entrance animations play out first
        xvfb = next(a for a in s._services if a.name == "Xvfb")
        w = measure_cpu(lambda: process_tree(root) + [xvfb.pid], self.window_s)
        roles = split_by_role(w, root, xvfb.pid)
        fig["code_cpu"] = w.total
        for k in ("ui", "web", "x"):
            fig[f"code_cpu_{k}"] = roles[k]
        for k, v in pss_by_role(root).items():
            fig["code_pss" if k == "all" else f"code_pss_{k}"] = v
        if self.shots == 0:
            self.shots += 1
            print(f"  {self.name}: screenshot {s.screenshot(shot)}", file=sys.stderr)

    def view_open(self, s: Session, root: int, fig: dict, view: str) -> None:
        """A view is on screen and left alone: CPU of the tree and the X server over the window."""
        # Entrance animations play out first; the pairing form is left open past the desktop's
        # caret blink timeout (GTK's 10 s), after which the program's caret rests.
        time.sleep(CARET_REST_S if view == "enlace" else 3)
        self.view_cpu(s, root, fig, view, self.window_s)
        if self.shots < 1 + len(VIEWS):
            self.shots += 1
            s.screenshot(f"view-{view}-{re.sub(r'[^a-z0-9]+', '-', self.name.lower())}")

    def view_cpu(self, s: Session, root: int, fig: dict, view: str, seconds: float) -> None:
        xvfb = next(a for a in s._services if a.name == "Xvfb")
        w = measure_cpu(lambda: process_tree(root) + [xvfb.pid], seconds)
        roles = split_by_role(w, root, xvfb.pid)
        fig[f"view_{view}"] = w.total
        for k in ("ui", "web", "x"):
            fig[f"view_{view}_{k}"] = roles[k]

    def idle(self, root: int, fig: dict) -> None:
        tree = lambda: process_tree(root)  # noqa: E731
        settle(tree, below=3.0)
        fig["idle_cpu"] = measure_cpu(tree, self.idle_s).total
        fig["idle_pss"] = pss_by_role(root)["all"]


class Program(Contestant):
    """The shop screen itself, against the local service."""

    def __init__(self, build_dir: Path, *a):
        super().__init__(*a)
        self.build_dir = build_dir
        self.binary = build_dir / PROGRAM
        if not self.binary.is_file():
            raise SystemExit(f"{self.binary} does not exist: build the target {PROGRAM} first")
        try:
            self.service = built_service(build_dir)
        except LookupError as e:
            raise SystemExit(str(e)) from e
        self.policy = cmake_cache_value(build_dir, "VANTEL_WEB_ACCELERATION", "NEVER")
        self.name = f"{build_dir.name} ({self.policy})"
        self.full_name = f"{build_dir.parent.name}/{build_dir.name} ({self.policy})"
        self.env: dict[str, str] = {}  # more environment for the program

    def round(self) -> dict:
        fig: dict = {}
        srv = self.service.servicio().start()
        try:
            if self.views:
                scenarios = tuple(getattr(self, f"view_{v}") for v in self.views)
            elif self.starts_only:
                scenarios = (self.startup,)
            elif self.reactions_only:
                scenarios = (self.idle_and_code,)
            else:
                scenarios = (self.startup, self.idle_and_code)
            for scenario in scenarios:
                try:
                    scenario(srv, fig)
                except (AssertionError, RuntimeError) as e:
                    if not isinstance(e, ProgramEnded) and "ended with status" not in str(e):
                        raise
                    self.notes.append(str(e).split(";")[0])
                    print(f"  PROGRAM ENDED: {e}\n  retrying {scenario.__name__}", file=sys.stderr)
                    scenario(srv, fig)
        finally:
            srv.stop()
        return fig

    def startup(self, srv: Servicio, fig: dict) -> None:
        fig["start_ms"] = median([self.one_start() for _ in range(self.starts)])

    # --views: each view left open, and the hidden window; a fresh program each.

    def shown(self, srv: Servicio, fig: dict, view: str, paired: bool) -> None:
        s = self.session(self.binary)
        try:
            if paired:
                s.write_token(srv.emitir_token())
            app = s.start_app(env_extra=self.env)
            main = s.window(MAIN_TITLE, 20, watch=app)
            s.wait_for(lambda: s.is_mapped(main), 20, "the main window to be shown", watch=app)
            if paired:
                s.wait_for(lambda: srv.esperas_abiertas() >= 1, 30, "the long-poll to be held", watch=app)
            self.view_open(s, app.pid, fig, view)
            if not app.alive():
                raise ProgramEnded(app.ended_text() or "ended")
        finally:
            s.close()

    def view_enlace(self, srv: Servicio, fig: dict) -> None:
        self.shown(srv, fig, "enlace", paired=False)

    def view_enlazada(self, srv: Servicio, fig: dict) -> None:
        self.shown(srv, fig, "enlazada", paired=True)

    def started_paired_hidden(self, srv: Servicio):
        """A session with the program started hidden and paired, its long-poll held: (session,
        app, main window). The caller closes the session."""
        s = self.session(self.binary)
        try:
            s.write_token(srv.emitir_token())
            app = s.start_app("--oculto", env_extra=self.env)
            s.wait_for(lambda: srv.esperas_abiertas() >= 1, 30, "the long-poll to be held", watch=app)
            return s, app, s.window(MAIN_TITLE, 20, watch=app)
        except BaseException:
            s.close()
            raise

    def view_codigo(self, srv: Servicio, fig: dict) -> None:
        s, app, main = self.started_paired_hidden(srv)
        try:
            rid = srv.pedir_codigo("Ana López", "#e0457b")
            try:
                s.wait_for(lambda: s.is_mapped(main), 20, "the code display to be shown", watch=app)
                self.view_open(s, app.pid, fig, "codigo")
            finally:
                srv.retirar_muchas([rid])  # the next program of the round must not get it
        finally:
            s.close()

    def view_oculto(self, srv: Servicio, fig: dict) -> None:
        s, app, main = self.started_paired_hidden(srv)
        try:
            settle(lambda: process_tree(app.pid), below=3.0)
            self.view_cpu(s, app.pid, fig, "oculto", self.idle_s)
            if s.is_mapped(main):
                raise RuntimeError("hidden: the main window was shown")
            # a renewal may be under way at this moment
            s.wait_for(lambda: srv.esperas_abiertas() >= 1, 10, "the long-poll to be held again", watch=app)
        finally:
            s.close()

    def one_start(self) -> float:
        s = self.session(self.binary)
        clock = MapClock(s.display)
        try:
            t0 = time.monotonic()
            app = s.start_app(env_extra=self.env)
            try:
                t1 = clock.wait_viewable(lambda w: title_of(s, w) == MAIN_TITLE, 30, app.ended_text)
            except RuntimeError as e:
                raise ProgramEnded(str(e)) from e
            return (t1 - t0) * 1000
        finally:
            clock.close()
            s.close()

    def idle_and_code(self, srv: Servicio, fig: dict) -> None:
        s = self.session(self.binary)
        clock = None
        try:
            s.write_token(srv.emitir_token())
            app = s.start_app("--oculto", env_extra=self.env)

            def alive() -> None:
                if not app.alive():
                    raise ProgramEnded(app.ended_text() or "ended")

            s.wait_for(lambda: srv.esperas_abiertas() >= 1, 30, "the long-poll to be held", watch=app)
            main = s.window(MAIN_TITLE, 20, watch=app)
            if not self.reactions_only:
                self.idle(app.pid, fig)
            alive()
            if s.is_mapped(main) or srv.esperas_abiertas() < 1:
                raise RuntimeError("idle: the main window was shown or the long-poll dropped")

            # Reactions, from the service's log (when an answer was fully sent, when a request's
            # head arrived) and from X events (when the window became viewable).
            clock = MapClock(s.display)
            t_ask = time.monotonic()
            since = srv.marca()
            rid = srv.pedir_codigo("Ana López", "#e0457b")
            codigo = srv.esperar_peticion(
                lambda p: p.ruta == "/codigo" and p.consulta.get("solicitud") == str(rid) and p.estado == 200,
                timeout=20, desde=since)
            try:
                t_map = clock.wait_viewable(lambda w: w == main, 20, app.ended_text)
            except RuntimeError as e:
                raise ProgramEnded(str(e)) from e
            fig["react_map_ms"] = (t_map - codigo.t_respuesta) * 1000
            listed = [p for p in srv.peticiones("/espera") if p.estado == 200 and p.t_respuesta
                      and t_ask <= p.t_respuesta <= codigo.t_mono]
            if listed:
                fig["react_codigo_ms"] = (codigo.t_mono - listed[0].t_respuesta) * 1000

            if self.reactions_only:
                time.sleep(3)  # the display's entrance plays out first
            else:
                self.drawing(s, app.pid, fig, f"code-display-{self.policy}")
            alive()
            if not s.is_mapped(main):
                raise RuntimeError("code display: the main window was hidden during the window")

            self.many(s, srv, app, fig)
            alive()
            if self.reactions_only:
                # The same answer again in the same process: what it costs once the page's code
                # for it has run before.
                again: dict = {}
                times = []
                for _ in range(2):
                    self.many(s, srv, app, again)
                    alive()
                    if "react_many_ms" in again:
                        times.append(again.pop("react_many_ms"))
                if times:
                    fig["react_many_again_ms"] = median(times)
        finally:
            if clock:
                clock.close()
            s.close()

    def many(self, s: Session, srv: Servicio, app, fig: dict, n: int = 10000) -> None:
        """One wait answer listing n requests (the one on screen and n - 1 more): the time from
        that answer to the next request, and what the web process keeps once they are gone."""
        web = lambda: pss_by_role(app.pid)["web"]  # noqa: E731
        before = web()
        t0 = time.monotonic()
        ids = srv.pedir_muchos([f"Empleada {i}" for i in range(n - 1)])
        answer = srv.esperar_peticion(lambda p: p.ruta == "/espera" and p.estado == 200
                                      and p.t_respuesta and p.t_respuesta >= t0, timeout=20)
        try:
            after = srv.esperar_peticion(lambda p: p.indice > answer.indice and p.t_mono >= answer.t_respuesta,
                                         timeout=20, desde=answer.indice + 1)
            fig["react_many_ms"] = (after.t_mono - answer.t_respuesta) * 1000
            if after.ruta != "/espera":
                self.notes.append(f"after the {n} answer came {after.metodo} {after.ruta} first")
        except TimeoutError:
            self.notes.append(f"no request followed the answer listing {n} requests within 20 s")
        t1 = time.monotonic()
        srv.retirar_muchas(ids)
        srv.esperar_peticion(lambda p: p.ruta == "/espera" and p.estado == 200 and p.t_respuesta
                             and p.t_respuesta >= t1, timeout=20)
        time.sleep(5)
        fig["many_web_pss_kept"] = web() - before


class Baseline(Contestant):
    """A bare WebKitGTK program showing a static copy of the code display."""

    name = "bare web view"

    def __init__(self, out: Path, *a):
        super().__init__(*a)
        self.out = out
        self.binary = out / "bare_webview"
        self.page = out / "codigo.html"

    def prepare(self) -> None:
        here = REPO / "bench" / "baseline"
        self.out.mkdir(parents=True, exist_ok=True)
        src = here / "bare_webview.c"
        if not self.binary.exists() or self.binary.stat().st_mtime < src.stat().st_mtime:
            flags = subprocess.run(["pkg-config", "--cflags", "--libs", "webkit2gtk-4.1", "gtk+-3.0"],
                                   check=True, capture_output=True, text=True).stdout.split()
            subprocess.run(["cc", "-O2", "-Wall", "-Wextra", str(src), "-o", str(self.binary), *flags],
                           check=True)
        modules = REPO / "tests" / "page" / "node_modules"
        if not modules.is_dir():
            subprocess.run(["npm", "ci", "--no-audit", "--no-fund"], cwd=modules.parent, check=True,
                           stdout=subprocess.DEVNULL)
        subprocess.run(["node", str(here / "copy_views.js"), str(self.out)], check=True)
        (self.out / "app.css").write_bytes((REPO / "page" / "app.css").read_bytes())
        for name in ("ring.js", "pulso.css"):
            (self.out / name).write_bytes((here / name).read_bytes())

    def argv(self, hidden: bool, page: Optional[Path] = None) -> list[str]:
        return [str(self.binary), *(["--hidden"] if hidden else []), BASELINE_TITLE, str(page or self.page)]

    title = BASELINE_TITLE
    shot = "baseline-display"

    def mapped_window(self, s: Session) -> Callable[[int], bool]:
        return lambda w: title_of(s, w) == self.title

    def round(self) -> dict:
        fig: dict = {}
        if self.views:
            for view in self.views:
                s = self.session()
                try:
                    if view == "oculto":
                        app = s.start(self.argv(True))
                        s.window(self.title, 20, watch=app)
                        settle(lambda: process_tree(app.pid), below=3.0)
                        self.view_cpu(s, app.pid, fig, view, self.idle_s)
                    else:
                        app = s.start(self.argv(False, self.out / f"{view}.html"))
                        win = s.window(self.title, 20, watch=app)
                        s.wait_for(lambda: s.is_mapped(win), 20, "the window to be shown", watch=app)
                        self.view_open(s, app.pid, fig, view)
                finally:
                    s.close()
            return fig
        starts = [self.one_start(keep_drawing=fig) if i == 0 and not self.starts_only else self.one_start()
                  for i in range(self.starts)]
        fig["start_ms"] = median(starts)
        if self.starts_only:
            return fig
        s = self.session()
        try:
            self.idle_run(s, fig)
        finally:
            s.close()
        return fig

    def one_start(self, keep_drawing: Optional[dict] = None) -> float:
        """One start to the window mapped; with keep_drawing, the display is then measured into
        that dict before the window closes."""
        s = self.session()
        clock = MapClock(s.display)
        try:
            t0 = time.monotonic()
            app = s.start(self.argv(False))
            t1 = clock.wait_viewable(self.mapped_window(s), 30, app.ended_text)
            clock.close()
            if keep_drawing is not None:
                self.drawing(s, app.pid, keep_drawing, self.shot)
            return (t1 - t0) * 1000
        finally:
            clock.close()
            s.close()

    def idle_run(self, s: Session, fig: dict) -> None:
        app = s.start(self.argv(True))
        s.window(self.title, 20, watch=app)
        self.idle(app.pid, fig)


class Chromium(Baseline):
    """Chromium in app mode on the same static copy (idle: its window minimised)."""

    name = "Chromium app"
    title = MAIN_TITLE
    shot = "chromium-display"

    def mapped_window(self, s: Session) -> Callable[[int], bool]:
        # The only client on its desktop; its title is the page's only once the page has loaded.
        return lambda w: True

    def __init__(self, exe: str, *a):
        super().__init__(*a)
        self.exe = exe

    def prepare(self) -> None:
        pass  # the baseline's copy is used

    def argv(self, hidden: bool) -> list[str]:
        profile = self.work / f"chromium-profile-{time.monotonic_ns()}"
        argv = [self.exe, f"--app={self.page.as_uri()}", f"--user-data-dir={profile}", "--no-first-run",
                "--no-default-browser-check", "--disable-background-networking", "--password-store=basic",
                "--window-size=520,660", "--disable-features=Translate,TranslateUI", "--lang=es"]
        if os.geteuid() == 0:
            # Chromium refuses to run as root with its sandbox; --test-type drops the warning bar.
            argv += ["--no-sandbox", "--test-type"]
        return argv

    def idle_run(self, s: Session, fig: dict) -> None:
        app = s.start(self.argv(True))
        win = s.window(self.title, 30, watch=app)
        s.wait_for(lambda: s.is_mapped(win), 30, "the Chromium window to be shown", watch=app)
        time.sleep(2)
        s.minimize(win)
        self.idle(app.pid, fig)


# --------------------------------------------------------------------------- building and output


def build_program(build_dir: Path) -> None:
    print(f"building {build_dir.name}", file=sys.stderr)
    subprocess.run(["cmake", "--build", str(build_dir), "-j", str(os.cpu_count() or 4), "--target",
                    PROGRAM], check=True, stdout=subprocess.DEVNULL)


def build_variant(base: Path, policy: str) -> Path:
    """Configures and builds <base>-accel like <base> but with another acceleration policy."""
    out = base.parent / f"{base.name}-accel"
    args = ["cmake", "-S", str(REPO), "-B", str(out),
            f"-DVANTEL_SERVICE_ORIGIN={cmake_cache_value(base, 'VANTEL_SERVICE_ORIGIN')}",
            f"-DVANTEL_SERVICE_CA={cmake_cache_value(base, 'VANTEL_SERVICE_CA')}",
            f"-DCMAKE_BUILD_TYPE={cmake_cache_value(base, 'CMAKE_BUILD_TYPE', 'RelWithDebInfo')}",
            f"-DVANTEL_WERROR={cmake_cache_value(base, 'VANTEL_WERROR', 'OFF')}",
            f"-DVANTEL_WEB_ACCELERATION={policy}"]
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL)
    build_program(out)
    return out


# (key, label, decimals); a figure a contestant does not have prints "-".
ROWS = [
    ("start_ms", "start to window mapped (ms; program: unpaired)", 0),
    ("idle_cpu", "idle, hidden (program: paired, long-poll held): CPU of the tree (% of a core)", 2),
    ("idle_pss", "idle: PSS of the tree (MB)", 0),
    ("code_cpu", "code shown: CPU of the tree + X server (% of a core)", 1),
    ("code_cpu_ui", "  UI process", 1),
    ("code_cpu_web", "  web process", 1),
    ("code_cpu_x", "  X server", 1),
    ("code_pss", "code shown: PSS of the tree (MB; program: both windows)", 0),
    ("code_pss_ui", "  UI process", 0),
    ("code_pss_web", "  web process", 0),
    ("code_pss_net", "  network process", 0),
    ("view_enlace", "pairing form open: CPU of the tree + X server (%)", 2),
    ("view_enlace_web", "  web process", 2),
    ("view_enlazada", "linked view open: CPU of the tree + X server (%)", 2),
    ("view_enlazada_ui", "  UI process", 2),
    ("view_enlazada_web", "  web process", 2),
    ("view_enlazada_x", "  X server", 2),
    ("view_codigo", "code display open: CPU of the tree + X server (%)", 2),
    ("view_oculto", "hidden (program: paired, wait held): CPU of the tree + X server (%)", 2),
    ("react_map_ms", "code answer -> main window mapped (ms)", 0),
    ("react_codigo_ms", "wait answer listing a request -> /codigo sent (ms)", 1),
    ("react_many_ms", "wait answer listing 10 000 requests -> next request (ms)", 0),
    ("react_many_again_ms", "  the same answer twice more (--reactions-only; median, ms)", 0),
    ("many_web_pss_kept", "web process PSS kept after it, back to one request (MB)", 1),
]


VIEWS = ["enlace", "enlazada", "codigo", "oculto"]


def median(values: list[float]) -> Optional[float]:
    return statistics.median(values) if values else None


def table(contestants: list[Contestant], figures: dict[str, list[dict]], rounds: int) -> str:
    base = next((c for c in contestants if isinstance(c, Baseline) and not isinstance(c, Chromium)), None)
    progs = [c for c in contestants if isinstance(c, Program)]
    others = [c for c in contestants if c not in progs and c is not base]
    header = [c.name for c in progs] + ([base.name, "ratio"] if base else [])
    for o in others:
        header += [o.name, "ratio"]
    lines = [[f"medians of {rounds} alternating round(s)", *header]]

    def fmt(v: Optional[float], d: int) -> str:
        return "-" if v is None else f"{v:.{d}f}"

    for key, label, d in ROWS:
        med = {c.name: median([f[key] for f in figures[c.name] if key in f]) for c in contestants}
        if all(v is None for v in med.values()):
            continue  # not measured in this mode
        row = [label] + [fmt(med[c.name], d) for c in progs]
        first = med[progs[0].name] if progs else None
        for other in ([base] if base else []) + others:
            v = med[other.name]
            ratio = f"{first / v:.2f}" if first is not None and v else "-"
            row += [fmt(v, d), ratio]
        lines.append(row)
    widths = [max(len(r[i]) for r in lines) for i in range(len(lines[0]))]
    out = []
    for r in lines:
        out.append(r[0].ljust(widths[0] + 2) + "".join(v.rjust(w + 2) for v, w in zip(r[1:], widths[1:])))
    return "\n".join(out)


def machine_line() -> str:
    model = "?"
    try:
        m = re.search(r"^model name\s*:\s*(.*)$", Path("/proc/cpuinfo").read_text(), re.M)
        model = m.group(1) if m else model
    except OSError:
        pass
    load = os.getloadavg()
    return (f"{datetime.datetime.now(datetime.timezone.utc):%Y-%m-%d %H:%M} UTC, nproc {os.cpu_count()}, "
            f"{model}, {os.uname().machine}, load {load[0]:.1f} {load[1]:.1f} {load[2]:.1f}")


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build-dir", type=Path, default=REPO / "build-bench",
                    help="build directory with the program and its CMakeCache.txt")
    ap.add_argument("--rounds", type=int, default=5, help="alternating rounds (medians)")
    ap.add_argument("--window", type=float, default=20.0, help="measuring window while drawing (s)")
    ap.add_argument("--idle-window", type=float, default=30.0, help="measuring window when idle (s)")
    ap.add_argument("--starts", type=int, default=3,
                    help="starts per contestant and round (the round's figure is their median)")
    ap.add_argument("--no-baseline", action="store_true", help="measure the program alone")
    ap.add_argument("--no-chromium", action="store_true", help="leave Chromium out even when installed")
    ap.add_argument("--compare", action="store_true",
                    help="also build <build-dir>-accel with --compare-policy and measure it")
    ap.add_argument("--compare-policy", default="ON_DEMAND", choices=["ON_DEMAND", "ALWAYS", "NEVER"])
    ap.add_argument("--also", type=Path, action="append", default=[],
                    help="another build of the program to measure (an older checkout, say); repeatable")
    ap.add_argument("--no-build", action="store_true",
                    help="measure the program as it is (by default it is brought up to date first)")
    ap.add_argument("--json", type=Path, help="also write every round's figures here")
    only = ap.add_mutually_exclusive_group()
    only.add_argument("--reactions-only", action="store_true",
                      help="the program's reaction times only: no start, idle or drawing figures, "
                           "no baseline (short rounds, to compare builds quickly)")
    only.add_argument("--starts-only", action="store_true",
                      help="start to window mapped only, --starts of them per contestant and round: "
                           "single starts vary too much for the few of a full run")
    only.add_argument("--views", nargs="*", choices=VIEWS, metavar="VIEW",
                      help="each view left open (all of " + ", ".join(VIEWS) + " when none is named): "
                           "CPU of the tree and the X server, against the bare web view showing the same view")
    a = ap.parse_args()

    base = a.build_dir.resolve()
    if not a.no_build:
        build_program(base)
    dirs = [base] + ([build_variant(base, a.compare_policy)] if a.compare else [])
    dirs += [d.resolve() for d in a.also]
    started = time.monotonic()
    first_line = machine_line()
    with tempfile.TemporaryDirectory(prefix="vantel-bench-") as tmp:
        work = Path(tmp)
        common = (work, a.window, a.idle_window, a.starts)
        contestants: list[Contestant] = [Program(d, *common) for d in dirs]
        # Builds in folders of the same name (two checkouts) are told apart by their parent.
        names = [c.name for c in contestants]
        for c in contestants:
            if names.count(c.name) > 1:
                c.name = c.full_name
        if not a.no_baseline and not a.reactions_only:
            bare = Baseline(base / "bench-baseline", *common)
            bare.prepare()
            contestants.append(bare)
            exe = None if a.no_chromium or a.views is not None else shutil.which("chromium")
            if exe:
                contestants.append(Chromium(exe, bare.out, *common))
        for c in contestants:
            c.reactions_only, c.starts_only = a.reactions_only, a.starts_only
            if a.views is not None:
                c.views = a.views or VIEWS
        figures: dict[str, list[dict]] = {c.name: [] for c in contestants}
        for r in range(a.rounds):
            order = contestants if r % 2 == 0 else contestants[::-1]
            for c in order:
                print(f"round {r + 1}/{a.rounds}: {c.name}", file=sys.stderr)
                f = c.round()
                print("  " + ", ".join(f"{k} {v:.2f}" for k, v in f.items()), file=sys.stderr)
                figures[c.name].append(f)
        shots = base / "bench-artifacts"
        shots.mkdir(exist_ok=True)
        for p in (work / "artifacts").glob("*.png"):
            shutil.copy(p, shots / p.name)
    print(f"\nShop screen against a bare web view; started {first_line}; "
          f"ended {machine_line().split(', ')[-1]}; {time.monotonic() - started:.0f} s")
    print(table(contestants, figures, a.rounds))
    for c in contestants:
        for what in c.notes:
            print(f"NOTE {c.name}: {what}")
    if a.json:
        a.json.write_text(json.dumps(figures, indent=2, ensure_ascii=False))
    return 0


if __name__ == "__main__":
    sys.exit(main())
