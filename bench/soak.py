#!/usr/bin/python3
"""Soak of the shop screen: full clock-in cycles and long hidden lingers on the real program,
counting deaths and following the memory of each process. Prints numbers; not a test.

    /usr/bin/python3 bench/soak.py --binary build/vantel-fichaje-pc            # 300 cycles, 2 min lingers
    /usr/bin/python3 bench/soak.py --binary build/vantel-fichaje-pc --quick    # about two minutes

The program runs paired (a token issued by the local stand-in service is written before the
start, with --oculto) on a private desktop from the end-to-end harness (Xvfb, openbox, its own
session bus and home), against the local service on the origin its build was configured with.
A cycle is: an employee's request -> the code shown (main window mapped) -> at least one
renewal (the service's code period is 2 s) -> the clock-in -> the window hidden after the
confirmation. Some cycles queue two requests, some withdraw the request instead. After every
--batch cycles the program lingers hidden for --linger seconds.

The program started is a small supervising parent; the screen runs in its child, which the parent
starts again when it dies. When the screen dies (the parent says so on stderr) or the whole
program ends, the soak records the status or signal, the cycle and the phase, the
AddressSanitizer report from its stderr if any and a gdb backtrace of its core (--cores); the
program is started again only when it ended as a whole.

Two more phases follow the cycles when asked for: --launch-kills N kills the web process, and
then its replacement 10-50 ms after it appears (when WebKit may take the screen down with it),
N times, and times how long the screen takes to wait on the service again; --hangs N stops the
web process (SIGSTOP), asks for a code at once, and times how long the code takes to show. Memory (RSS and PSS from /proc/PID/smaps_rollup) of the UI process, the
WebKitWebProcess and the WebKitNetworkProcess is printed at the start, every --mem-every cycles
and at the end. Everything the processes wrote stays in the printed run folder.

By default (as root, with unshare) the whole run lives in its own network namespace, so several
soaks and the end-to-end tests can use the same service port at the same time.
"""

from __future__ import annotations

import argparse
import datetime
import json
import os
import random
import re
import resource
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import time
from collections import Counter
from dataclasses import asdict, dataclass, field
from pathlib import Path
from typing import Optional

REPO = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPO / "tests" / "e2e"))
sys.path.insert(0, str(REPO / "local_service"))
sys.path.insert(0, str(Path(__file__).resolve().parent))

from harness import NewChildWatch, Session, TrayWatcher, built_service  # noqa: E402
from harness.cycle import (A11Y_OFF, PAIR, SINGLE, WITHDRAW, CycleDriver, CycleFailure,  # noqa: E402
                           ProgramEnded, start_accessibility_bus)
from harness.processes import PROGRAM_COMM, WEB_COMM, screen_pid, web_processes  # noqa: E402
from harness.session import App  # noqa: E402
from servicio import Servicio  # noqa: E402
from proc_tree import process_tree  # noqa: E402

PROGRAM = "vantel-fichaje-pc"
UBSAN_SUPP = REPO / "bench" / "ubsan-suppressions.txt"
NETNS_MARK = "VANTEL_SOAK_IN_NETNS"
# JavaScriptCore collects very often with these (every process reads JSC_* from its environment).
JSC_GC = {"JSC_collectContinuously": "1", "JSC_slowPathAllocsBetweenGCs": "50"}
# JavaScriptCore's heap on the C library's allocator, which fills freed blocks: a freed block used
# later faults at once.
STRICT_HEAP = {"Malloc": "1", "MALLOC_PERTURB_": "165"}
PROCESS_NAMES = {PROGRAM_COMM: "ui", WEB_COMM: "web", "WebKitNetworkPr": "network"}
# What the supervising parent writes when the screen process dies.
SCREEN_DIED = re.compile(r"the screen process ended (by SIG\w+|with status \d+)")


# --------------------------------------------------------------------------- /proc readers


def memory(root: int) -> dict[str, dict[str, int]]:
    """{'ui'|'web'|'network'|'supervisor'|comm: {'rss': kB, 'pss': kB, 'n': processes}} of the
    tree; the root is the supervising parent of the screen process (`ui`)."""
    out: dict[str, dict[str, int]] = {}
    for pid in process_tree(root):
        try:
            comm = Path(f"/proc/{pid}/comm").read_text().strip()
            text = Path(f"/proc/{pid}/smaps_rollup").read_text()
        except OSError:
            continue
        name = "supervisor" if pid == root else PROCESS_NAMES.get(comm, comm)
        m = out.setdefault(name, {"rss": 0, "pss": 0, "n": 0})
        for key in ("rss", "pss"):
            found = re.search(rf"^{key.capitalize()}:\s+(\d+) kB", text, re.M)
            m[key] += int(found.group(1)) if found else 0
        m["n"] += 1
    return out


def format_memory(mem: dict[str, dict[str, int]]) -> str:
    parts = []
    known = ("ui", "web", "network", "supervisor")
    for name in (*known, *sorted(set(mem) - set(known))):
        if name in mem:
            m = mem[name]
            n = f"×{m['n']}" if m["n"] > 1 else ""
            parts.append(f"{name}{n} rss {m['rss'] / 1024:.1f} pss {m['pss'] / 1024:.1f}")
    total = sum(m["pss"] for m in mem.values()) / 1024
    return " | ".join(parts) + f" | pss total {total:.1f} MB"


# --------------------------------------------------------------------------- run pieces


def signal_text(rc: int) -> str:
    if rc < 0:
        try:
            return f"{signal.Signals(-rc).name} ({rc})"
        except ValueError:
            return f"signal {-rc}"
    return f"exit status {rc}"


def asan_report(stderr: str) -> str:
    """The sanitizer reports in a program's stderr (ASan, UBSan, LSan), trimmed."""
    m = re.search(r"^(=+\d+=+ERROR: \w+Sanitizer.*|.*runtime error:.*)$", stderr, re.M)
    if not m:
        return ""
    return stderr[m.start():][:20000]


class SoakSession(Session):
    """The harness session; the program may leave core dumps when asked to."""

    cores = False

    def _popen(self, argv, name, env, cwd, pass_fds=(), clean_output=False):
        if not (self.cores and name == PROGRAM):
            return super()._popen(argv, name, env, cwd, pass_fds, clean_output)
        n = len(self._apps) + len(self._services)
        out = self.logs / f"{n:02d}-{name}.out"
        err = self.logs / f"{n:02d}-{name}.err"
        unlimited = (resource.RLIM_INFINITY, resource.RLIM_INFINITY)
        with open(out, "wb") as fo, open(err, "wb") as fe:
            p = subprocess.Popen(list(argv), stdin=subprocess.DEVNULL, stdout=fo, stderr=fe,
                                 env=dict(env), cwd=str(cwd or self.tmp), start_new_session=True,
                                 pass_fds=tuple(pass_fds),
                                 preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_CORE, unlimited))
        return App(p, name, out, err, clean_output)


@dataclass
class Death:
    n: int
    cycle: int
    phase: str
    status: str
    at_s: float
    stderr_file: str
    asan: str = ""
    backtrace_file: str = ""


@dataclass
class Stall:
    cycle: int
    phase: str
    text: str
    at_s: float


@dataclass
class Totals:
    cycles: int = 0
    kinds: Counter = field(default_factory=Counter)
    linger_s: float = 0.0
    lingers: int = 0
    waits_in_linger: int = 0
    deaths: list = field(default_factory=list)
    stalls: list = field(default_factory=list)
    memory: list = field(default_factory=list)  # (label, cycle, seconds, {name: {...}})
    hide_after_s: list = field(default_factory=list)
    starts: int = 0
    screen_deaths: int = 0  # screen processes the supervisor started again
    launch_kills: list = field(default_factory=list)  # LaunchKill
    hangs: list = field(default_factory=list)  # Hang


@dataclass
class LaunchKill:
    after_ms: float  # from the web process's appearance to its kill
    screen_died: bool
    back_s: Optional[float]  # from the kill to the next wait with the token; None: not in time


@dataclass
class Hang:
    asked_s: float  # from the stop to the request
    ended_s: Optional[float]  # from the stop to the program's "ending it" line
    shown_s: Optional[float]  # from the request to the code's window mapped; None: not in time


class Soak:
    def __init__(self, a: argparse.Namespace):
        self.a = a
        self.binary = a.binary.resolve()
        build_dir = (a.build_dir or self.binary.parent).resolve()
        try:
            self.service = built_service(build_dir)
        except LookupError as e:
            raise SystemExit(str(e)) from e
        self.out = a.out.resolve()
        self.out.mkdir(parents=True, exist_ok=True)
        self.rng = random.Random(a.seed)
        self.t = Totals()
        self.t0 = time.monotonic()
        self.deadline = self.t0 + a.minutes * 60 if a.minutes else None
        self.busy: list[subprocess.Popen] = []
        self.session: Optional[SoakSession] = None
        self.srv: Optional[Servicio] = None
        self.driver: Optional[CycleDriver] = None
        self.app: Optional[App] = None
        self.token = ""
        self.cycle_no = 0
        self.seen_screen_deaths = 0

    # ----- helpers

    def log(self, text: str) -> None:
        line = f"[{time.monotonic() - self.t0:7.0f}s] {text}"
        print(line, flush=True)
        with open(self.out / "soak.log", "a") as f:
            f.write(line + "\n")

    def elapsed(self) -> float:
        return time.monotonic() - self.t0

    def out_of_time(self) -> bool:
        return self.deadline is not None and time.monotonic() >= self.deadline

    def app_env(self) -> tuple[dict, list]:
        extra: dict[str, str] = {}
        remove: list[str] = []
        if self.a.a11y:
            remove = list(A11Y_OFF)
        if self.a.jsc_gc:
            extra.update(JSC_GC)
        if self.a.strict_heap:
            extra.update(STRICT_HEAP)
        for kv in self.a.env:
            k, _, v = kv.partition("=")
            extra[k] = v
        extra.setdefault("ASAN_OPTIONS", os.environ.get(
            "ASAN_OPTIONS", "detect_leaks=0:halt_on_error=1:print_stacktrace=1"))
        extra.setdefault("UBSAN_OPTIONS", os.environ.get(
            "UBSAN_OPTIONS", f"print_stacktrace=1:halt_on_error=1:suppressions={UBSAN_SUPP}"))
        return extra, remove

    def sample_memory(self, label: str) -> None:
        if not self.app or not self.app.alive():
            return
        mem = memory(self.app.pid)
        self.t.memory.append((label, self.cycle_no, round(self.elapsed()), mem))
        self.log(f"memory ({label}) after cycle {self.cycle_no}: {format_memory(mem)}")

    # ----- set-up

    def start_busy(self) -> None:
        for _ in range(self.a.busy):
            self.busy.append(subprocess.Popen([sys.executable, "-c", "while True: pass"],
                                              start_new_session=True, stdin=subprocess.DEVNULL))

    def start_program(self) -> None:
        extra, remove = self.app_env()
        self.t.starts += 1
        mark = self.srv.marca()
        self.app = self.session.start_app("--oculto", env_extra=extra, env_remove=remove)
        self.seen_screen_deaths = 0
        self.driver.app = self.app
        self.driver.wait_online(self.token, since=mark)
        self.log(f"program started (pid {self.app.pid}, stderr {self.app.stderr_path})")

    # ----- deaths and stalls

    def record_death(self, phase: str, status: Optional[str] = None) -> None:
        """A death of the whole program (status None: read from it), or of its screen process
        with the status the supervisor gave."""
        if status is None:
            status = signal_text(self.app.proc.wait())
        stderr = self.app.stderr()
        # The cycle under way (1-based); a linger follows the cycle it is numbered with.
        cycle = self.cycle_no if phase == "linger" else self.cycle_no + 1
        d = Death(len(self.t.deaths) + 1, cycle, phase, status,
                  round(self.elapsed()), str(self.app.stderr_path), asan_report(stderr))
        core = self.find_core()
        if core is not None:
            d.backtrace_file = self.backtrace(core, d.n)
        self.t.deaths.append(d)
        self.log(f"DEATH {d.n}: {d.status} in cycle {d.cycle}, phase {d.phase}; stderr "
                 f"{d.stderr_file}" + (f"; backtrace {d.backtrace_file}" if d.backtrace_file else ""))
        if d.asan:
            self.log("  " + d.asan.splitlines()[0])
            (self.out / f"death-{d.n}.asan.txt").write_text(d.asan)
        tail = [ln for ln in stderr.splitlines() if ln.strip()][-5:]
        for ln in tail:
            self.log(f"  stderr: {ln[:300]}")

    def screen_deaths(self, phase: str) -> int:
        """Records the screen deaths the supervisor reported since the last look; returns how
        many there were."""
        if self.app is None:
            return 0
        found = SCREEN_DIED.findall(self.app.stderr())
        new = found[self.seen_screen_deaths:]
        self.seen_screen_deaths = len(found)
        for status in new:
            self.t.screen_deaths += 1
            self.record_death(phase, "screen " + status.replace("by ", "").replace("with ", ""))
        return len(new)

    def find_core(self) -> Optional[Path]:
        cores = sorted(self.session.tmp.glob("core*"), key=lambda p: p.stat().st_mtime)
        return cores[-1] if cores else None

    def backtrace(self, core: Path, n: int) -> str:
        kept = self.out / f"death-{n}.core"
        shutil.move(str(core), kept)
        bt = self.out / f"death-{n}.bt.txt"
        if shutil.which("gdb"):
            with open(bt, "w") as f:
                subprocess.run(["gdb", "-batch", "-nx", "-ex", "set pagination off",
                                "-ex", "bt 40", "-ex", "thread apply all bt 8", str(self.binary),
                                str(kept)], stdout=f, stderr=subprocess.STDOUT, timeout=300)
        if not self.a.keep_cores:
            kept.unlink(missing_ok=True)
        return str(bt)

    def restart(self) -> None:
        """Clears what the service still lists and starts the program again."""
        if self.app is not None:
            self.app.stop()
        for s in self.srv.solicitudes():
            self.srv.retirar(s["id"])
        for attempt in range(10):
            try:
                self.start_program()
                return
            except ProgramEnded:
                self.record_death("start")
            except CycleFailure as e:
                self.log(f"start failed: {e}")
                self.app.stop()
        raise SystemExit("the program does not start any more; giving up")

    # ----- the run

    def pick_kind(self) -> str:
        r = self.rng.random()
        return PAIR if r < 0.2 else WITHDRAW if r < 0.3 else SINGLE

    def run(self) -> int:
        a = self.a
        self.log(f"soak: {self.binary}; cycles {a.cycles}, batch {a.batch}, linger {a.linger:.0f} s, "
                 f"a11y {'on' if a.a11y else 'off'}, busy {a.busy}, jsc-gc {'on' if a.jsc_gc else 'off'}, "
                 f"strict heap {'on' if a.strict_heap else 'off'}, hold {a.hold:.0f} s"
                 + (f", budget {a.minutes} min" if a.minutes else "") + f"; run folder {self.out}")
        self.start_busy()
        self.srv = self.service.servicio(espera_max_s=a.hold).start()
        self.session = SoakSession(self.out / "session", self.out / "artifacts", "soak", self.binary)
        self.session.cores = a.cores
        self.session.open()
        if a.tray:
            TrayWatcher(self.session)
        if a.a11y:
            start_accessibility_bus(self.session)
        self.token = self.srv.emitir_token()
        self.session.write_token(self.token)
        self.driver = CycleDriver(self.session, self.srv, None, a.phase_timeout)
        self.restart()
        self.sample_memory("start")
        while self.cycle_no < a.cycles and not self.out_of_time():
            kind = self.pick_kind()
            try:
                rec = self.driver.cycle(kind)
            except ProgramEnded as e:
                self.record_death(e.phase)
                self.cycle_no += 1
                self.restart()
                continue
            except CycleFailure as e:
                self.screen_deaths(e.phase)
                self.t.stalls.append(Stall(self.cycle_no + 1, e.phase, e.text, round(self.elapsed())))
                self.log(f"STALL in cycle {self.cycle_no + 1}: {e}")
                self.session.screenshot(f"stall-{len(self.t.stalls)}")
                self.cycle_no += 1
                self.restart()
                continue
            self.screen_deaths("cycle")
            self.cycle_no += 1
            self.t.cycles += 1
            self.t.kinds[kind] += 1
            if rec.hide_after_s is not None and kind != WITHDRAW:
                self.t.hide_after_s.append(rec.hide_after_s)
            if self.cycle_no % a.batch == 0 or self.cycle_no == a.cycles:
                self.log(f"cycle {self.cycle_no} done ({kind}, {rec.seconds:.1f} s); lingering "
                         f"{a.linger:.0f} s hidden")
                self.linger()
            if a.mem_every and self.cycle_no % a.mem_every == 0:
                self.sample_memory("every")
        if a.launch_kills and not self.out_of_time():
            self.launch_kills(a.launch_kills)
        if a.hangs and not self.out_of_time():
            self.hangs(a.hangs)
        self.sample_memory("end")
        return 0

    # ----- the phases of deaths at launch and of a stopped web process

    def online_after(self, t: float, timeout: float):
        """The first wait with the token whose head arrived after the monotonic time t."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline and self.app.alive():
            found = next((p for p in self.srv.peticiones("/espera")
                          if p.t_mono > t and p.token == self.token), None)
            if found:
                return found
            time.sleep(0.05)
        return None

    def launch_kills(self, n: int) -> None:
        """Kills the web process, then its replacement 10-50 ms after it appears, n times."""
        self.log(f"phase: {n} web processes killed 10-50 ms after they appear")
        for i in range(n):
            if self.out_of_time():
                break
            screen = screen_pid(self.app)
            current = web_processes(self.app)
            if not screen or not current:
                if self.online_after(time.monotonic() - 60, 30) is None:
                    self.restart()
                continue
            watch = NewChildWatch(WEB_COMM)
            os.kill(current[0], signal.SIGKILL)
            t0 = time.monotonic()
            new = None
            while new is None and time.monotonic() - t0 < 70:  # a reload may wait up to 60 s
                new = watch.poll(screen)
                if new is None:
                    time.sleep(0.001)
            if new is None:
                self.log(f"launch kill {i + 1}: no new web process within 70 s")
                self.t.stalls.append(Stall(self.cycle_no, "launch-kill", "no new web process",
                                           round(self.elapsed())))
                continue
            seen = time.monotonic()
            time.sleep(self.rng.uniform(0.010, 0.050))
            try:
                os.kill(new, signal.SIGKILL)
            except ProcessLookupError:
                pass
            killed = time.monotonic()
            back = self.online_after(killed, 90)
            died = screen_pid(self.app) != screen
            rec = LaunchKill(round((killed - seen) * 1000, 1), died,
                             None if back is None else round(back.t_mono - killed, 2))
            self.t.launch_kills.append(rec)
            self.screen_deaths("launch-kill")
            self.log(f"launch kill {i + 1}: killed {rec.after_ms} ms after it appeared; screen "
                     f"{'died' if died else 'lived'}; online again after "
                     + (f"{rec.back_s} s" if back else "more than 90 s"))
            if back is None:
                self.t.stalls.append(Stall(self.cycle_no, "launch-kill", "not online in 90 s",
                                           round(self.elapsed())))
                self.restart()

    def hangs(self, n: int) -> None:
        """Stops the web process, asks for a code at once, and times the code's showing."""
        self.log(f"phase: {n} stopped web processes")
        self.driver.phase = "hang"
        for i in range(n):
            if self.out_of_time():
                break
            self.srv.ajustar_codigo(pin="072519", ventana=1, cambia_en_ms=30000)
            current = web_processes(self.app)
            if not current or self.driver.mapped():
                self.restart()
                continue
            ended_before = self.app.stderr().count("has not responded for")
            os.kill(current[0], signal.SIGSTOP)
            stopped = time.monotonic()
            sol = self.srv.pedir_codigo("Ana López", "#e0457b")
            asked = time.monotonic()
            shown = ended = None
            while time.monotonic() - asked < 90 and self.app.alive():
                if ended is None and self.app.stderr().count("has not responded for") > ended_before:
                    ended = time.monotonic()
                if self.driver.mapped():
                    shown = time.monotonic()
                    break
                time.sleep(0.05)
            try:
                os.kill(current[0], signal.SIGCONT)
            except ProcessLookupError:
                pass
            rec = Hang(round(asked - stopped, 2), None if ended is None else round(ended - stopped, 1),
                       None if shown is None else round(shown - asked, 1))
            self.t.hangs.append(rec)
            self.log(f"hang {i + 1}: ended {rec.ended_s} s after the stop; code shown "
                     + (f"{rec.shown_s} s after the request" if shown else "not within 90 s"))
            self.srv.fichar(sol)
            try:
                self.driver._wait(lambda: not self.driver.mapped(), "main window hidden", 30)
            except CycleFailure as e:
                self.t.stalls.append(Stall(self.cycle_no, "hang", e.text, round(self.elapsed())))
                self.restart()
            self.screen_deaths("hang")

    def linger(self) -> None:
        t = time.monotonic()
        try:
            waits = self.driver.linger(self.a.linger, stop_at=self.deadline)
            self.t.waits_in_linger += waits
            self.t.lingers += 1
            self.screen_deaths("linger")
        except ProgramEnded as e:
            self.record_death(e.phase)
            self.restart()
        except CycleFailure as e:
            self.screen_deaths(e.phase)
            self.t.stalls.append(Stall(self.cycle_no, e.phase, e.text, round(self.elapsed())))
            self.log(f"STALL in the linger after cycle {self.cycle_no}: {e}")
            self.restart()
        self.t.linger_s += time.monotonic() - t

    # ----- the end

    def close(self) -> None:
        if self.app is not None:
            self.app.stop()
        if self.session is not None:
            self.session.close()
        if self.srv is not None:
            self.srv.stop()
        for p in self.busy:
            try:
                os.killpg(p.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            p.wait()
        self.busy.clear()

    def stderr_summary(self) -> list[tuple[int, str]]:
        """Distinct warning/critical lines of the program's stderr over every start."""
        seen: Counter = Counter()
        if self.session is None:
            return []
        for f in sorted(self.session.logs.glob(f"*-{PROGRAM}.err")):
            for ln in f.read_text(errors="replace").splitlines():
                if re.search(r"CRITICAL|WARNING|ERROR|Sanitizer|runtime error", ln):
                    key = re.sub(r"0x[0-9a-f]+|\b\d+\b", "N", ln.strip())[:200]
                    seen[key] += 1
        return [(n, k) for k, n in seen.most_common(15)]

    def report(self) -> None:
        t, a = self.t, self.a
        minutes = self.elapsed() / 60
        print()
        print(f"Soak of {self.binary.name} ({self.binary.parent.name}), {datetime.date.today()}, "
              f"nproc {os.cpu_count()}, {minutes:.1f} min")
        print(f"settings: a11y {'on' if a.a11y else 'off'}, busy {a.busy}, jsc-gc "
              f"{'on' if a.jsc_gc else 'off'}, strict heap {'on' if a.strict_heap else 'off'}, "
              f"hold {a.hold:.0f} s, batch {a.batch}, linger {a.linger:.0f} s"
              + (f", env {' '.join(a.env)}" if a.env else ""))
        kinds = ", ".join(f"{k} {n}" for k, n in sorted(t.kinds.items()))
        print(f"cycles done: {t.cycles} ({kinds}); program starts: {t.starts}")
        print(f"hidden linger: {t.linger_s / 60:.1f} min in {t.lingers} lingers "
              f"({t.waits_in_linger} long-polls answered meanwhile)")
        if t.hide_after_s:
            h = t.hide_after_s
            print(f"clock-in answer to hidden: median {statistics.median(h):.2f} s "
                  f"(min {min(h):.2f}, max {max(h):.2f})")
        print(f"deaths: {len(t.deaths)}" + (f" ({len(t.deaths) / max(1, self.cycle_no):.2f} per "
                                           f"cycle, {len(t.deaths) / minutes:.2f} per minute)"
                                           if t.deaths else ""))
        for d in t.deaths:
            first = d.asan.splitlines()[0] if d.asan else ""
            print(f"  {d.n}. {d.status}, cycle {d.cycle}, phase {d.phase}, at {d.at_s} s; "
                  f"{d.stderr_file}" + (f"; {d.backtrace_file}" if d.backtrace_file else "")
                  + (f"\n     {first}" if first else ""))
        print(f"of them screen processes started again by the supervisor: {t.screen_deaths}")
        if t.launch_kills:
            died = [k for k in t.launch_kills if k.screen_died]
            back = sorted(k.back_s for k in t.launch_kills if k.back_s is not None)
            print(f"web processes killed at launch: {len(t.launch_kills)} (10-50 ms after they "
                  f"appeared); the screen died {len(died)} times; online again after "
                  + (f"median {statistics.median(back):.2f} s, max {max(back):.2f} s"
                     if back else "never") + f" ({len(t.launch_kills) - len(back)} not within 90 s)")
            for k in t.launch_kills:
                print(f"  killed after {k.after_ms:5.1f} ms: screen {'died' if k.screen_died else 'lived'}, "
                      f"online again after {k.back_s} s")
        if t.hangs:
            print(f"stopped web processes: {len(t.hangs)}")
            for h in t.hangs:
                print(f"  asked {h.asked_s} s after the stop: process ended {h.ended_s} s after the "
                      f"stop, code shown {h.shown_s} s after the request")
        print(f"stalls: {len(t.stalls)}")
        for s in t.stalls:
            print(f"  cycle {s.cycle}, phase {s.phase}, at {s.at_s} s: {s.text}")
        print("memory (MB; ui = the program, web = WebKitWebProcess, network = WebKitNetworkProcess):")
        for label, cycle, secs, mem in t.memory:
            print(f"  {label:>5} after cycle {cycle:4d}, {secs:6d} s: {format_memory(mem)}")
        lines = self.stderr_summary()
        print(f"program stderr, warning/critical lines (distinct, top {len(lines)}):")
        for n, k in lines:
            print(f"  {n:5d}× {k}")
        print(f"run folder: {self.out} (program stderr: {self.out / 'session' / 'logs'})")
        (self.out / "summary.json").write_text(json.dumps({
            "settings": {k: (str(v) if isinstance(v, Path) else v) for k, v in vars(a).items()},
            "cycles": t.cycles, "kinds": dict(t.kinds), "linger_s": round(t.linger_s),
            "deaths": [asdict(d) for d in t.deaths], "stalls": [asdict(s) for s in t.stalls],
            "memory": t.memory, "hide_after_s": t.hide_after_s, "minutes": round(minutes, 1),
            "screen_deaths": t.screen_deaths, "launch_kills": [asdict(k) for k in t.launch_kills],
            "hangs": [asdict(h) for h in t.hangs],
        }, indent=1, ensure_ascii=False))


# --------------------------------------------------------------------------- entry


def enter_netns() -> None:
    """Re-runs this program in a fresh network namespace with its loopback up."""
    os.environ[NETNS_MARK] = "1"
    argv = [sys.executable, *sys.argv]
    os.execvp("unshare", ["unshare", "-n", "--", "sh", "-c", 'ip link set lo up && exec "$@"',
                          "sh", *argv])


def port_free(host: str, port: int) -> bool:
    with socket.socket() as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind((host, port))
            return True
        except OSError:
            return False


def parse_args(argv=None) -> argparse.Namespace:
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--binary", type=Path, default=REPO / "build" / PROGRAM,
                    help="the program (release or ASan build)")
    ap.add_argument("--build-dir", type=Path, help="its build folder (default: the binary's folder)")
    ap.add_argument("--cycles", type=int, default=300)
    ap.add_argument("--batch", type=int, default=20, help="cycles between two lingers")
    ap.add_argument("--linger", type=float, default=120.0, help="hidden linger after each batch, s")
    ap.add_argument("--minutes", type=float, default=0.0, help="stop after this time budget")
    ap.add_argument("--a11y", action=argparse.BooleanOptionalAction, default=True,
                    help="accessibility bridge on (an at-spi bus runs in the session) or off")
    ap.add_argument("--tray", action=argparse.BooleanOptionalAction, default=True,
                    help="a StatusNotifierWatcher in the session, as a desktop with a tray has")
    ap.add_argument("--busy", type=int, default=0, help="busy-loop processes loading the machine")
    ap.add_argument("--jsc-gc", action="store_true",
                    help="JavaScriptCore collects continuously (" + " ".join(
                        f"{k}={v}" for k, v in JSC_GC.items()) + ")")
    ap.add_argument("--strict-heap", action="store_true",
                    help="JavaScriptCore's heap on the C library's allocator, freed blocks filled ("
                    + " ".join(f"{k}={v}" for k, v in STRICT_HEAP.items()) + ")")
    ap.add_argument("--env", action="append", default=[], metavar="NAME=VALUE",
                    help="extra environment of the program (repeatable), e.g. JSC_useZombieMode=1")
    ap.add_argument("--hold", type=float, default=25.0,
                    help="how long the service holds an unchanged wait before answering, s")
    ap.add_argument("--mem-every", type=int, help="print memory every N cycles (default: --batch)")
    ap.add_argument("--cores", action=argparse.BooleanOptionalAction, default=True,
                    help="let the program dump core and put gdb's backtrace next to the run")
    ap.add_argument("--keep-cores", action="store_true", help="keep the core files too")
    ap.add_argument("--phase-timeout", type=float, default=30.0,
                    help="deadline of one phase of a cycle, s (E2E_TIMEOUT_SCALE stretches it)")
    ap.add_argument("--seed", type=int, default=1, help="seed of the cycle kinds")
    ap.add_argument("--out", type=Path, help="run folder (default: a new folder under /tmp)")
    ap.add_argument("--netns", action=argparse.BooleanOptionalAction, default=None,
                    help="own network namespace (default: on when root and unshare exists)")
    ap.add_argument("--launch-kills", type=int, default=0, metavar="N",
                    help="after the cycles: N web processes killed 10-50 ms after they appear")
    ap.add_argument("--hangs", type=int, default=0, metavar="N",
                    help="after the cycles: N stopped web processes, a code asked during each")
    ap.add_argument("--quick", action="store_true",
                    help="about two minutes: 4 cycles in batches of 2, 15 s lingers, 3 kills at "
                         "launch, 1 stopped web process")
    a = ap.parse_args(argv)
    if a.quick:
        a.cycles, a.batch, a.linger = 4, 2, 15.0
        a.launch_kills = a.launch_kills or 3
        a.hangs = a.hangs or 1
    if a.mem_every is None:
        a.mem_every = a.batch
    if a.out is None:
        stamp = datetime.datetime.now().strftime("%Y%m%d-%H%M%S")
        a.out = Path(f"/tmp/vantel-soak-{stamp}-{os.getpid()}")
    return a


def main() -> int:
    a = parse_args()
    if a.netns is None:
        a.netns = os.geteuid() == 0 and shutil.which("unshare") is not None
    if a.netns and not os.environ.get(NETNS_MARK):
        if a.out is not None:
            # The folder name must stay the same across the re-run.
            if "--out" not in sys.argv:
                sys.argv += ["--out", str(a.out)]
        enter_netns()
    if not a.binary.is_file():
        raise SystemExit(f"{a.binary} does not exist")
    soak = Soak(a)
    if not port_free(soak.service.host, soak.service.port):
        raise SystemExit(f"port {soak.service.port} is taken: end what uses it or run with --netns (as root)")

    def stop(signum, _frame):
        raise KeyboardInterrupt(f"signal {signum}")

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGHUP, stop)
    rc = 0
    try:
        rc = soak.run()
    except KeyboardInterrupt as e:
        soak.log(f"interrupted ({e}); ending")
        rc = 130
    finally:
        soak.close()
        soak.report()
    # Deaths the kills at launch cause on purpose are figures, not findings.
    found = [d for d in soak.t.deaths if d.phase != "launch-kill"]
    return rc if not found and not soak.t.stalls else max(rc, 1)


if __name__ == "__main__":
    sys.exit(main())
