#!/usr/bin/python3
"""Hidden idle of several program variants and the bare web view, all at the same time.

    /usr/bin/python3 bench/idle_side_by_side.py --window 180 --reps 2 \
        main=build-main m1=build:JSC_numberOfGCMarkers=1 bare

Each contestant runs at once, as root, in a network namespace of its own (so each program has
its own local stand-in service on its build's origin), on a private desktop from the end-to-end
harness: the program paired, started with --oculto, its wait held; the bare web view realised
and never shown, as in run.py. After start-up settles, the CPU of each process tree over the same
window, in % of a core, per process. Running side by side, every contestant meets the same load
from whatever else the machine runs, which alternating rounds (run.py) do not give in a 30 s
window on a shared machine. A contestant is NAME=BUILD_DIR[:VAR=VALUE,...] (VAR=VALUE goes to
the program's environment) or `bare`.
"""

from __future__ import annotations

import argparse
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import run as R  # noqa: E402


def one(name: str, where: str, window: float, baseline_dir: Path) -> None:
    """Runs one contestant (in the namespace the caller made) and prints its line."""
    work = Path(tempfile.mkdtemp(prefix="vantel-side-"))

    def measure(root: int) -> None:
        R.settle(lambda: R.process_tree(root), below=3.0)
        tree = R.process_tree(root)
        start = {p: R.cpu_ticks(p) for p in tree}
        t0 = time.monotonic()
        time.sleep(window)
        elapsed = time.monotonic() - t0
        used = {p: ((R.cpu_ticks(p) or start[p]) - start[p]) / R.CLK_TCK / elapsed * 100 for p in tree}
        parts = " ".join(f"{R.comm(p)}:{v:.3f}" for p, v in used.items() if v)
        print(f"{name} {sum(used.values()):.3f} load {os.getloadavg()[0]:.1f} {parts}", flush=True)

    if where == "bare":
        b = R.Baseline(baseline_dir, work, 20, window, 1)
        s = b.session()
        try:
            app = s.start(b.argv(True))
            s.window(b.title, 20, watch=app)
            measure(app.pid)
        finally:
            s.close()
        return
    build, _, env_text = where.partition(":")
    p = R.Program(Path(build).resolve(), work, 20, window, 1)
    p.env = dict(kv.split("=", 1) for kv in env_text.split(",") if kv)
    srv = p.service.servicio().start()
    try:
        s, app, _ = p.started_paired_hidden(srv)
        try:
            measure(app.pid)
        finally:
            s.close()
    finally:
        srv.stop()


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--window", type=float, default=180.0, help="measuring window (s)")
    ap.add_argument("--reps", type=int, default=1, help="repetitions, each with every contestant at once")
    ap.add_argument("--one", nargs=2, metavar=("NAME", "WHERE"), help=argparse.SUPPRESS)
    ap.add_argument("--baseline-dir", type=Path, help=argparse.SUPPRESS)
    ap.add_argument("contestants", nargs="*")
    a = ap.parse_args()
    if a.one:
        one(a.one[0], a.one[1], a.window, a.baseline_dir)
        return 0
    if os.geteuid() != 0:
        raise SystemExit("run as root: each contestant gets a network namespace of its own")
    first = next((c.split("=", 1)[1].partition(":")[0] for c in a.contestants if "=" in c), None)
    if first is None:
        raise SystemExit("name at least one program build: NAME=BUILD_DIR")
    bare = R.Baseline(Path(first).resolve() / "bench-baseline", Path(tempfile.mkdtemp()), 20, a.window, 1)
    bare.prepare()
    results: dict[str, list[float]] = {}
    for rep in range(a.reps):
        procs = []
        for c in a.contestants:
            name, where = ("bare", "bare") if c == "bare" else c.split("=", 1)
            cmd = [sys.executable, __file__, "--window", str(a.window), "--baseline-dir", str(bare.out),
                   "--one", name, where]
            procs.append(subprocess.Popen(["unshare", "-n", "sh", "-c", 'ip link set lo up && exec "$@"', "-",
                                           *cmd], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True))
        for proc in procs:
            out, _ = proc.communicate()
            for line in out.splitlines():
                if line and not line.startswith("round"):
                    print(f"rep {rep + 1}: {line}", flush=True)
                    results.setdefault(line.split()[0], []).append(float(line.split()[1]))
    base = results.get("bare")
    for name, values in results.items():
        med = R.median(values)
        ratio = f", {med / R.median(base):.2f} x bare" if base and name != "bare" else ""
        print(f"{name}: median {med:.3f} % ({', '.join(f'{v:.3f}' for v in values)}){ratio}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
