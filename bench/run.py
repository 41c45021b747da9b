#!/usr/bin/python3
"""Cost of the shop screen on a machine without a GPU: prints a small table of numbers.

    /usr/bin/python3 bench/run.py [--build-dir build-bench] [--compare [--compare-policy ON_DEMAND]]

For a build directory (its CMakeCache.txt gives the service origin, the CA and the web
acceleration policy) it runs the program on a private Xvfb + openbox + session bus, against the
local stand-in service on the build's origin, and measures:

1. idle: paired, started with --oculto, hidden, its long-poll held: CPU of the process tree
   (the program and its WebKit processes) over a window, and the tree's PSS;
2. code display: an employee asks for a code and the display is shown (countdown ring animating
   every frame): CPU of the tree and of the X server over a window, and the tree's PSS;
3. start-up: unpaired start to the main window mapped, median of a few runs.

--compare also configures and builds <build-dir>-accel with another acceleration policy
(ON_DEMAND unless told) and prints both columns. Numbers and conclusions: bench/README.md.
These are measurements, not tests: nothing here passes or fails on a figure.
"""

from __future__ import annotations

import argparse
import ctypes
import datetime
import json
import os
import re
import select
import statistics
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable, Optional
from urllib.parse import urlsplit

REPO = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPO / "tests" / "e2e"))
sys.path.insert(0, str(REPO / "local_service"))

from harness import NotReady, Session  # noqa: E402
from servicio import Servicio  # noqa: E402

MAIN_TITLE = "Vantel Fichaje · Pantalla"
PROGRAM = "vantel-fichaje-pc"
CLK_TCK = os.sysconf("SC_CLK_TCK")


# --------------------------------------------------------------------------- /proc readers


def _stat_fields(pid: int) -> Optional[list[str]]:
    """Fields of /proc/PID/stat after the command name (index 0 is the state), or None."""
    try:
        text = Path(f"/proc/{pid}/stat").read_text()
    except OSError:
        return None
    return text.rsplit(")", 1)[1].split()


def cpu_ticks(pid: int) -> Optional[int]:
    """utime + stime of one process in clock ticks, None when it is gone."""
    f = _stat_fields(pid)
    return int(f[11]) + int(f[12]) if f else None


def comm(pid: int) -> str:
    try:
        return Path(f"/proc/{pid}/comm").read_text().strip()
    except OSError:
        return "?"


def process_tree(root: int) -> list[int]:
    """root and all its live descendants (WebKit's web and network processes are children)."""
    children: dict[int, list[int]] = {}
    for d in Path("/proc").iterdir():
        if d.name.isdigit():
            f = _stat_fields(int(d.name))
            if f and f[0] != "Z":
                children.setdefault(int(f[1]), []).append(int(d.name))
    out, todo = [], [root]
    while todo:
        pid = todo.pop()
        if _stat_fields(pid) is not None:
            out.append(pid)
        todo.extend(children.get(pid, []))
    return out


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


# --------------------------------------------------------------------------- scenarios


def cache_value(build_dir: Path, name: str, default: Optional[str] = None) -> str:
    text = (build_dir / "CMakeCache.txt").read_text()
    m = re.search(rf"^{re.escape(name)}:[A-Z]+=(.*)$", text, re.M)
    if m:
        return m.group(1)
    if default is not None:
        return default
    raise SystemExit(f"{name} is not in {build_dir}/CMakeCache.txt")


@dataclass
class Result:
    build: str
    policy: str
    idle_cpu: Window | None = None
    idle_pss_kb: int = 0
    code_cpu: Window | None = None
    code_x_cpu: float = 0.0
    code_pss_kb: int = 0
    startup_ms: list[float] = field(default_factory=list)
    program_ended: list[str] = field(default_factory=list)


class Bench:
    def __init__(self, build_dir: Path, window_s: float, runs: int, work: Path):
        self.build_dir = build_dir
        self.binary = build_dir / PROGRAM
        if not self.binary.is_file():
            raise SystemExit(f"{self.binary} does not exist: build the target {PROGRAM} first")
        origin = cache_value(build_dir, "VANTEL_SERVICE_ORIGIN")
        ca = cache_value(build_dir, "VANTEL_SERVICE_CA")
        if not ca:
            raise SystemExit(f"{build_dir} trusts no test CA: configure it with -DVANTEL_SERVICE_CA=")
        parts = urlsplit(origin)
        self.host, self.port, self.certs = parts.hostname, parts.port or 443, Path(ca).parent
        self.window_s = window_s
        self.runs = runs
        self.work = work
        self.result = Result(build_dir.name, cache_value(build_dir, "VANTEL_WEB_ACCELERATION", "NEVER"))
        self._n = 0

    def _session(self) -> Session:
        self._n += 1
        root = self.work / f"{self.build_dir.name}-{self._n}"
        return Session(root, self.build_dir / "bench-artifacts", "bench", self.binary).open()

    def _service(self) -> Servicio:
        return Servicio(str(self.certs), puerto=self.port, host=self.host).start()

    def run(self) -> Result:
        print(f"[{self.build_dir.name}] policy {self.result.policy}", file=sys.stderr)
        self._once(self.idle_and_code)
        self._once(self.startup)
        return self.result

    def _once(self, scenario: Callable[[], None]) -> None:
        """Runs a scenario; when the program ends under it, says so and tries it once more.
        The number of such ends is printed under the table: a crash is a finding too."""
        try:
            scenario()
        except (AssertionError, RuntimeError) as e:
            if "ended with status" not in str(e):
                raise
            self.result.program_ended.append(str(e).split(";")[0])
            print(f"  PROGRAM ENDED: {e}\n  retrying {scenario.__name__}", file=sys.stderr)
            scenario()

    def idle_and_code(self) -> None:
        r = self.result
        srv = self._service()
        s = self._session()
        try:
            s.write_token(srv.emitir_token())
            app = s.start_app("--oculto")
            tree = lambda: process_tree(app.pid)  # noqa: E731
            s.wait_for(lambda: srv.esperas_abiertas() >= 1, 30, "the long-poll to be held", watch=app)
            main = s.window(MAIN_TITLE, 20, watch=app)
            took = settle(tree, below=3.0)
            print(f"  idle: settled after {took:.1f} s; tree: "
                  + ", ".join(comm(p) for p in tree()), file=sys.stderr)
            r.idle_cpu = measure_cpu(tree, self.window_s)
            r.idle_pss_kb = sum(pss_kb(p) for p in tree())
            if not app.alive():
                raise RuntimeError(app.ended_text())
            if s.is_mapped(main) or srv.esperas_abiertas() < 1:
                raise RuntimeError("idle: the main window was shown or the long-poll dropped")

            since = srv.marca()
            rid = srv.pedir_codigo("Ana López", "#e0457b")
            srv.esperar_peticion(lambda p: p.ruta == "/codigo" and p.consulta.get("solicitud") == str(rid)
                                 and p.estado == 200, timeout=20, desde=since)
            s.wait_for(lambda: s.is_mapped(main), 20, "the code display to be shown", watch=app)
            # Warm-up: the entrance animations of the box and of the digits play out first.
            time.sleep(3)
            xvfb = next(a for a in s._services if a.name == "Xvfb")
            both = lambda: tree() + [xvfb.pid]  # noqa: E731
            w = measure_cpu(both, self.window_s)
            xname = f"{comm(xvfb.pid)}[{xvfb.pid}]"
            r.code_x_cpu = w.per_process.pop(xname, 0.0)
            r.code_cpu = w
            r.code_pss_kb = sum(pss_kb(p) for p in tree())
            if not app.alive():
                raise RuntimeError(app.ended_text())
            if not s.is_mapped(main):
                raise RuntimeError("code display: the main window was hidden during the window")
            shot = s.screenshot(f"code-display-{r.policy}")
            print(f"  code display: screenshot {shot}", file=sys.stderr)
        finally:
            s.close()
            srv.stop()

    def startup(self) -> None:
        self.result.startup_ms.clear()
        srv = self._service()
        try:
            for _ in range(self.runs):
                s = self._session()
                clock = MapClock(s.display)
                try:
                    t0 = time.monotonic()
                    app = s.start_app()
                    t1 = clock.wait_viewable(lambda w: title(s, w) == MAIN_TITLE, 30, app.ended_text)
                    self.result.startup_ms.append((t1 - t0) * 1000)
                finally:
                    clock.close()
                    s.close()
        finally:
            srv.stop()
        print("  start-up (ms): " + ", ".join(f"{v:.0f}" for v in self.result.startup_ms),
              file=sys.stderr)


def title(s: Session, win: int) -> Optional[str]:
    try:
        return s.window_title(win)
    except NotReady:
        return None


# --------------------------------------------------------------------------- building and output


def build_program(build_dir: Path) -> None:
    print(f"building {build_dir.name}", file=sys.stderr)
    subprocess.run(["cmake", "--build", str(build_dir), "-j", str(os.cpu_count() or 4), "--target",
                    PROGRAM], check=True, stdout=subprocess.DEVNULL)


def build_variant(base: Path, policy: str) -> Path:
    """Configures and builds <base>-accel like <base> but with another acceleration policy."""
    out = base.parent / f"{base.name}-accel"
    args = ["cmake", "-S", str(REPO), "-B", str(out),
            f"-DVANTEL_SERVICE_ORIGIN={cache_value(base, 'VANTEL_SERVICE_ORIGIN')}",
            f"-DVANTEL_SERVICE_CA={cache_value(base, 'VANTEL_SERVICE_CA')}",
            f"-DCMAKE_BUILD_TYPE={cache_value(base, 'CMAKE_BUILD_TYPE', 'RelWithDebInfo')}",
            f"-DVANTEL_WERROR={cache_value(base, 'VANTEL_WERROR', 'OFF')}",
            f"-DVANTEL_WEB_ACCELERATION={policy}"]
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL)
    build_program(out)
    return out


def table(results: list[Result], window_s: float) -> str:
    def cpu(w: Optional[Window]) -> str:
        return f"{w.total:.1f}" if w else "-"

    def web(w: Optional[Window]) -> str:
        if not w:
            return "-"
        return f"{sum(v for k, v in w.per_process.items() if k.startswith('WebKitWebProces')):.1f}"

    rows: list[tuple[str, list[str]]] = [
        ("", [f"{r.build} ({r.policy})" for r in results]),
        (f"1. idle: hidden, --oculto, long-poll held ({window_s:.0f} s)", []),
        ("   CPU, program + WebKit processes (% of a core)", [cpu(r.idle_cpu) for r in results]),
        ("   PSS, program + WebKit processes (MB)", [f"{r.idle_pss_kb / 1024:.0f}" for r in results]),
        (f"2. code display shown ({window_s:.0f} s)", []),
        ("   CPU, program + WebKit processes (% of a core)", [cpu(r.code_cpu) for r in results]),
        ("     of which the web process", [web(r.code_cpu) for r in results]),
        ("   CPU, X server (% of a core)", [f"{r.code_x_cpu:.1f}" for r in results]),
        ("   CPU, both (% of a core)",
         [f"{r.code_cpu.total + r.code_x_cpu:.1f}" if r.code_cpu else "-" for r in results]),
        ("   PSS, program + WebKit processes (MB)", [f"{r.code_pss_kb / 1024:.0f}" for r in results]),
        ("3. unpaired start to main window mapped", []),
        ("   median (ms)", [f"{statistics.median(r.startup_ms):.0f}" if r.startup_ms else "-"
                            for r in results]),
        ("   min-max (ms)", [f"{min(r.startup_ms):.0f}-{max(r.startup_ms):.0f}" if r.startup_ms
                             else "-" for r in results]),
    ]
    width = max(len(label) for label, _ in rows) + 2
    cols = [max([len(row[1][i]) for row in rows if row[1]] + [8]) + 2 for i in range(len(results))]
    lines = []
    for label, vals in rows:
        lines.append(label.ljust(width) + "".join(v.rjust(c) for v, c in zip(vals, cols)))
    return "\n".join(lines)


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build-dir", type=Path, default=REPO / "build-bench",
                    help="build directory with the program and its CMakeCache.txt")
    ap.add_argument("--compare", action="store_true",
                    help="also build <build-dir>-accel with --compare-policy and measure both")
    ap.add_argument("--compare-policy", default="ON_DEMAND", choices=["ON_DEMAND", "ALWAYS", "NEVER"])
    ap.add_argument("--window", type=float, default=20.0, help="measuring window in seconds")
    ap.add_argument("--runs", type=int, default=5, help="start-up runs (median)")
    ap.add_argument("--no-build", action="store_true",
                    help="measure the program as it is (by default it is brought up to date first, "
                         "so that compared builds come from the same sources)")
    ap.add_argument("--json", type=Path, help="also write the raw results (per process) here")
    a = ap.parse_args()

    base = a.build_dir.resolve()
    dirs = [base]
    if not a.no_build:
        build_program(base)
    if a.compare:
        dirs.append(build_variant(base, a.compare_policy))
    started = time.monotonic()
    results = []
    with tempfile.TemporaryDirectory(prefix="vantel-bench-") as tmp:
        for d in dirs:
            results.append(Bench(d, a.window, a.runs, Path(tmp)).run())
    print(f"\nShop screen benchmark, {datetime.date.today()}, nproc {os.cpu_count()}, "
          f"{os.uname().machine}, measured in {time.monotonic() - started:.0f} s")
    print(table(results, a.window))
    for r in results:
        for what in r.program_ended:
            print(f"NOTE {r.build}: {what} (scenario repeated)")
    if a.json:
        a.json.write_text(json.dumps([r.__dict__ for r in results], default=lambda o: o.__dict__,
                                     indent=2, ensure_ascii=False))
    return 0


if __name__ == "__main__":
    sys.exit(main())
