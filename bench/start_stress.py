#!/usr/bin/python3
"""Many starts of the screen side by side on a busy machine: how often a page does not load.

Each of --parallel threads starts the screen again and again, each time in a fresh desktop of its
own (Xvfb, session bus, home) with a token of the local service, hidden, and waits for the main
page's "página iniciada" line. A start whose page has not loaded within --limit seconds is a
stall: its output is kept in the run folder. --busy adds busy-loop processes while it runs.

    bench/start_stress.py --starts 600 --parallel 8 --busy 4

Prints the starts, the stalls and the time from the start to the page (median, 95th
percentile, longest). The screen ends a start whose page has not loaded in 20 s and its parent
starts it afresh, so a stall may still end in a page: it is counted all the same."""

from __future__ import annotations

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import threading
import time
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPO / "tests" / "e2e"))
sys.path.insert(0, str(REPO / "local_service"))

from harness import Session, built_service  # noqa: E402

PROGRAM = "vantel-fichaje-pc"
NETNS_MARK = "VANTEL_STRESS_IN_NETNS"
PAGE_LOADED = "page main: página iniciada"


class Stress:
    def __init__(self, a: argparse.Namespace):
        self.a = a
        self.binary = a.binary.resolve()
        try:
            self.service = built_service((a.build_dir or self.binary.parent).resolve())
        except LookupError as e:
            raise SystemExit(str(e)) from e
        self.out = a.out.resolve()
        self.out.mkdir(parents=True, exist_ok=True)
        self.lock = threading.Lock()
        self.next_start = 0
        self.times: list[float] = []
        self.stalls: list[str] = []
        self.errors: list[str] = []

    def take(self) -> int | None:
        with self.lock:
            if self.next_start >= self.a.starts:
                return None
            self.next_start += 1
            return self.next_start

    def one(self, srv, n: int) -> None:
        root = self.out / "runs" / f"{n:04d}"
        session = Session(root / "session", root / "artifacts", f"start-{n}", self.binary)
        try:
            session.open()
            session.write_token(srv.emitir_token())
            app = session.start_app("--oculto")
            t0 = time.monotonic()
            while time.monotonic() - t0 < self.a.limit:
                if PAGE_LOADED in app.stderr():
                    with self.lock:
                        self.times.append(time.monotonic() - t0)
                    return
                time.sleep(0.05)
            kept = self.out / f"stall-{n:04d}.err"
            kept.write_text(app.stderr())
            with self.lock:
                self.stalls.append(str(kept))
            print(f"start {n}: no page in {self.a.limit:.0f} s; output in {kept}", flush=True)
        except Exception as e:  # a start that could not be made is reported, not a stall
            with self.lock:
                self.errors.append(f"start {n}: {e}")
        finally:
            try:
                session.close()
            except Exception:
                pass  # its output is judged by the count above, not by the clean-output rule
            shutil.rmtree(root, ignore_errors=True)

    def worker(self, srv) -> None:
        while (n := self.take()) is not None:
            self.one(srv, n)

    def run(self) -> int:
        a = self.a
        busy = [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(a.busy)]
        srv = self.service.servicio().start()
        t0 = time.monotonic()
        try:
            threads = [threading.Thread(target=self.worker, args=(srv,)) for _ in range(a.parallel)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
        finally:
            srv.stop()
            for p in busy:
                p.kill()
                p.wait()
        took = time.monotonic() - t0
        done = len(self.times) + len(self.stalls)
        print(f"{self.binary}: {done} starts in {took:.0f} s, {a.parallel} side by side, busy {a.busy}")
        print(f"  pages not loaded within {a.limit:.0f} s: {len(self.stalls)}")
        if self.times:
            ts = sorted(self.times)
            p95 = ts[min(len(ts) - 1, int(0.95 * len(ts)))]
            print(f"  start to page: median {statistics.median(ts):.2f} s, 95th {p95:.2f} s, "
                  f"longest {ts[-1]:.2f} s")
        for e in self.errors[:10]:
            print(f"  not started: {e}")
        return 1 if self.stalls else 0


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--binary", type=Path, default=REPO / "build" / PROGRAM)
    ap.add_argument("--build-dir", type=Path, help="its build folder (default: the binary's folder)")
    ap.add_argument("--starts", type=int, default=300)
    ap.add_argument("--parallel", type=int, default=8)
    ap.add_argument("--busy", type=int, default=0, help="busy-loop processes loading the machine")
    ap.add_argument("--limit", type=float, default=15.0, help="seconds a page may take to load")
    ap.add_argument("--out", type=Path, default=Path(f"/tmp/vantel-stress-{os.getpid()}"))
    a = ap.parse_args()
    # The build talks to one fixed origin: as root, the run gets a network namespace of its own.
    if os.geteuid() == 0 and shutil.which("unshare") and not os.environ.get(NETNS_MARK):
        os.environ[NETNS_MARK] = "1"
        if "--out" not in sys.argv:
            sys.argv += ["--out", str(a.out)]
        os.execvp("unshare", ["unshare", "-n", "--", "sh", "-c", 'ip link set lo up && exec "$@"',
                              "sh", sys.executable, *sys.argv])
    if not a.binary.is_file():
        raise SystemExit(f"{a.binary} does not exist")
    return Stress(a).run()


if __name__ == "__main__":
    sys.exit(main())
