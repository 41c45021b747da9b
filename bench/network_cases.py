#!/usr/bin/python3
"""The screen on a shop's real network, case by case, timed: what a person sees and what the
service receives, for one build. Run it for two builds to compare them.

    bench/network_cases.py --binary build/vantel-fichaje-pc [--only nginx,link,...]

Each case starts the program in a fresh desktop of its own (Xvfb, session bus, home) against the
local stand-in on the build's origin, in a network namespace of its own (harness/netns.py), and
prints one line of figures:
- nginx: the stand-in holding waits 25 s behind nginx with proxy_read_timeout 10 s: pauses
  between the cut waits, whether the screen still says "Conectado" after two cuts, and how long
  after a request is listed its code is asked for;
- link: a veth link taken down and up: how long until the screen says it is offline, and how
  long after the link is back a request listed meanwhile has its code asked for;
- pin: a code whose time is up while every /codigo fails (503): how long the PIN stays;
- retry_after: the pause after a refused wait with Retry-After: 6;
- backoff: the pauses after waits refused one after another (503);
- clock: under faketime -2y: whether the screen names the clock and whether the log also says
  "unknown authority";
- proxy: through a tinyproxy that asks for a password: whether the screen names the proxy and
  whether the log puts the 407 down to the service.
Times are read through OCR polls (about 0.5 s each), so a screen's time is an upper bound."""

from __future__ import annotations

import argparse
import os
import re
import subprocess
import sys
import tempfile
import time
import traceback
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
E2E = REPO / "tests" / "e2e"
sys.path.insert(0, str(E2E))
sys.path.insert(0, str(REPO / "local_service"))

from harness import Session, built_service  # noqa: E402
from harness.pantalla import normalise, read_window  # noqa: E402

import test_real_network as real  # noqa: E402

NETNS_MARK = "VANTEL_NETWORK_CASES_IN_NETNS"
CASES = ("nginx", "link", "pin", "retry_after", "backoff", "clock", "proxy")


class Skip(Exception):
    pass


def shows(session, win, phrase) -> bool:
    try:
        return normalise(phrase) in normalise(read_window(session, win).text)
    except Exception:
        return False


def poll(pred, timeout, interval=0.1):
    t0 = time.monotonic()
    while time.monotonic() - t0 < timeout:
        v = pred()
        if v:
            return v
        time.sleep(interval)
    return None


def screen_time(pred, timeout):
    """(last time `pred` was false, first time it was true) by the starts of the OCR reads that
    saw them; the change happened in between. None when it never held."""
    t0 = last = time.monotonic()
    while time.monotonic() - t0 < timeout:
        t = time.monotonic()
        if pred():
            return last, t
        last = t
        time.sleep(0.05)
    return None


def waits(srv):
    return srv.peticiones("/espera")


def code_asked(srv, sol, mark, timeout):
    try:
        return srv.esperar_peticion(
            lambda p: p.ruta == "/codigo" and p.consulta.get("solicitud") == sol,
            timeout=timeout, desde=mark)
    except TimeoutError:
        return None


def told_after(stderr: str, words: str, since_wall: float):
    """Seconds from `since_wall` (time.time()) to the first log line holding `words`, by the
    line's own clock time (HH:MM:SS.mmm, local time), or None."""
    for line in stderr.splitlines():
        m = re.search(r"(\d\d):(\d\d):(\d\d\.\d\d\d): .*" + re.escape(words), line)
        if m:
            lt = time.localtime(since_wall)
            day = time.mktime((lt.tm_year, lt.tm_mon, lt.tm_mday, 0, 0, 0, 0, 0, lt.tm_isdst))
            at = day + int(m.group(1)) * 3600 + int(m.group(2)) * 60 + float(m.group(3))
            return round(at - since_wall, 2)
    return None


class Runner:
    def __init__(self, a):
        self.a = a
        self.binary = a.binary.resolve()
        self.service = built_service((a.build_dir or self.binary.parent).resolve())
        self.out = Path(tempfile.mkdtemp(prefix="network-cases-"))

    def session(self, name) -> Session:
        s = Session(self.out / name / "session", self.out / name / "artifacts", name, self.binary)
        s.open()
        return s

    def start(self, s, srv, argv_prefix=(), env_extra=None):
        token = srv.emitir_token()
        s.write_token(token)
        if argv_prefix:
            app = s.start([*argv_prefix, str(self.binary)], name="vantel-fichaje-pc",
                          env_extra=env_extra)
        else:
            app = s.start_app(env_extra=env_extra)
        return app, s.window(real.MAIN_TITLE, timeout=30, watch=app)

    # ----- cases

    def nginx(self):
        s = self.session("nginx")
        gen = real.behind_nginx.__wrapped__(s, self.service)
        srv = next(gen)
        try:
            app, main = self.start(s, srv)
            poll(lambda: len(waits(srv)) >= 3, 45)
            ws = waits(srv)
            gaps = [round(b.t_mono - a.t_mono, 2) for a, b in zip(ws, ws[1:])]
            connected = shows(s, main, real.CONNECTED)
            offline = shows(s, main, "Sin conexión")
            srv.ajustar_codigo(**real.STEADY)
            mark = srv.marca()
            t = time.monotonic()
            sol = srv.pedir_codigo(*real.ANA)
            req = code_asked(srv, sol, mark, 60)
            took = round(req.t_mono - t, 2) if req else "none in 60 s"
            return (f"gaps between waits {gaps}; after two cuts: Conectado={connected} "
                    f"Sin conexión={offline}; code asked {took} s after listed")
        finally:
            for _ in gen:
                pass
            s.close()

    def link(self):
        s = self.session("link")
        srv = self.service.servicio().start()
        ns = real.LinkedNamespace(real.need("ip"))
        relay = None
        try:
            try:
                ns.make()
            except (OSError, subprocess.CalledProcessError) as e:
                raise Skip(f"no namespace with a veth link here: {e}") from e
            relay = real.XRelay(f"/run/netns/{ns.name}", s.display)
            srv.ajustar_codigo(**real.STEADY)
            app, main = self.start(s, srv, argv_prefix=(ns.ip, "netns", "exec", ns.name))
            poll(lambda: waits(srv), 30)
            poll(lambda: shows(s, main, real.CONNECTED), 20)
            down = time.monotonic()
            down_wall = time.time()
            ns.down()
            seen = screen_time(lambda: shows(s, main, "Sin conexión"), 90)
            offline = (f"between {seen[0] - down:.1f} and {seen[1] - down:.1f}" if seen else "not in 90 s")
            mark = srv.marca()
            sol = srv.pedir_codigo(*real.ANA)
            up = time.monotonic()
            ns.up()
            req = code_asked(srv, sol, mark, 60)
            back = round(req.t_mono - up, 2) if req else "none in 60 s"
            told = told_after(app.stderr(), "the network is gone", down_wall)
            return (f"host told the page {told} s after the link went down; offline shown "
                    f"{offline} s after; code asked {back} s after the link came back")
        finally:
            if relay:
                relay.close()
            ns.remove()
            srv.stop()
            s.close()

    def pin(self):
        s = self.session("pin")
        srv = self.service.servicio().start()
        try:
            app, main = self.start(s, srv)
            poll(lambda: waits(srv), 30)
            srv.ajustar_codigo(pin="072519", ventana=1, cambia_en_ms=10000)
            mark = srv.marca()
            sol = srv.pedir_codigo(*real.ANA)
            req = code_asked(srv, sol, mark, 20)
            srv.fallar("codigo", 503, error="no disponible", veces=None)
            up_to = req.t_mono + 10.0
            digits = lambda: re.sub(r"\D", "", read_window(s, main).text)  # noqa: E731
            seen = poll(lambda: "072519" in digits(), 9.5, 0.2)
            if not seen:
                return f"PIN never read on screen (OCR read {digits()!r})"
            if os.environ.get("NETWORK_CASES_SHOW"):
                time.sleep(max(0, up_to + 1.5 - time.monotonic()))
                print(read_window(s, main).text, flush=True)
            gone = screen_time(lambda: "072519" not in digits(), 40)
            left = (f"between {gone[0] - up_to:.1f} and {gone[1] - up_to:.1f} s after its time was up"
                    if gone else "never: still shown 40 s after its time was up")
            return f"PIN left the screen {left}"
        finally:
            srv.stop()
            s.close()

    def retry_after(self):
        s = self.session("retry_after")
        srv = self.service.servicio().start()
        try:
            srv.fallar("espera", 503, error="En mantenimiento", cabeceras={"Retry-After": "6"})
            self.start(s, srv)
            poll(lambda: len(waits(srv)) >= 2, 30)
            a, b = waits(srv)[:2]
            return f"next wait {b.t_mono - a.t_mono:.2f} s after a 503 with Retry-After: 6"
        finally:
            srv.stop()
            s.close()

    def backoff(self):
        s = self.session("backoff")
        srv = self.service.servicio().start()
        try:
            srv.fallar("espera", 503, error="caído", veces=None)
            self.start(s, srv)
            poll(lambda: len(waits(srv)) >= 5, 60)
            ws = waits(srv)
            return "pauses after refused waits " + str(
                [round(b.t_mono - a.t_mono, 2) for a, b in zip(ws, ws[1:])])
        finally:
            srv.stop()
            s.close()

    def clock(self):
        s = self.session("clock")
        srv = self.service.servicio().start()
        try:
            app, main = self.start(s, srv, argv_prefix=(real.need("faketime"), "-f", "-2y"),
                                   env_extra={"FAKETIME_DONT_FAKE_MONOTONIC": "1"})
            poll(lambda: shows(s, main, "Sin conexión"), 40)
            hora = shows(s, main, "hora")
            err = app.stderr()
            return (f"screen names the clock: {hora}; log: not yet valid={'not yet valid' in err}, "
                    f"unknown authority={'unknown authority' in err}")
        finally:
            srv.stop()
            s.close()

    def proxy(self):
        s = self.session("proxy")
        srv = self.service.servicio().start()
        try:
            proxy = real.password_proxy(s)
            app, main = self.start(s, srv, env_extra={"https_proxy": proxy, "HTTPS_PROXY": proxy})
            poll(lambda: shows(s, main, "Sin conexión"), 40)
            named = shows(s, main, "proxy")
            err = app.stderr()
            return (f"screen names the proxy: {named}; log blames the service "
                    f"({bool(re.search(r'/(latido|espera) answered 407', err))}) or the proxy "
                    f"({'the proxy asks for a password' in err})")
        finally:
            srv.stop()
            s.close()


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--binary", type=Path, required=True)
    ap.add_argument("--build-dir", type=Path)
    ap.add_argument("--only", default=",".join(CASES))
    a = ap.parse_args()
    if os.environ.get(NETNS_MARK) != "1":
        # A loopback of its own: the build's one origin is free here whatever else runs.
        env = dict(os.environ, **{NETNS_MARK: "1"})
        netns = E2E / "harness" / "netns.py"
        return subprocess.call([sys.executable, str(netns), sys.executable, *sys.argv], env=env)
    r = Runner(a)
    print(f"build: {r.binary}", flush=True)
    for case in a.only.split(","):
        t0 = time.monotonic()
        try:
            line = getattr(r, case)()
        except Skip as e:
            line = f"skipped: {e}"
        except Exception:
            line = "failed:\n" + traceback.format_exc()
        print(f"{case}: {line}  [{time.monotonic() - t0:.0f} s]", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
