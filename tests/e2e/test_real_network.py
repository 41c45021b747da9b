"""The screen on a shop's real network, made of parts nobody here wrote: Debian's nginx in front of
the service (TLS 1.3 and HTTP/2, a proxy that cuts long requests), a computer whose clock is
years off (libfaketime), a link that goes down and comes back (a network namespace with a veth
pair). What is checked is what the shop sees on the screen, what the service receives and what
the program's log says."""

from __future__ import annotations

import shutil
import subprocess
import time
from pathlib import Path

import pytest

from harness import scaled
from harness.pantalla import wait_texts
from window_driver import MAIN_TITLE

CONNECTED = "Conectado a Vantel"
OFFLINE = "Sin conexión. Reintentando…"
ANA = ("Ana López", "#e0457b")
STEADY = {"pin": "072519", "ventana": 1, "cambia_en_ms": 30000}

NGINX_READ_TIMEOUT_S = 10  # nginx's proxy_read_timeout: every held wait is cut after this long
HOLD_S = 25.0  # the stand-in's hold of a wait: longer than nginx lets it be
LATE_S = 1.0  # a timer or a loaded machine's lateness
CODE_WITHIN_S = 2.0  # a request's code is asked for this soon after the service lists it


def need(program: str) -> str:
    path = shutil.which(program) or next(
        (p for p in (f"/usr/sbin/{program}", f"/sbin/{program}") if Path(p).exists()), None)
    if not path:
        pytest.skip(f"{program} is not installed (scripts/deps.sh)")
    return path


def start_paired(session, servicio, *args, argv_prefix=(), env_extra=None):
    """The program started with a token the service issued; returns (app, main)."""
    token = servicio.emitir_token()
    session.write_token(token)
    if argv_prefix:
        app = session.start([*argv_prefix, str(session.binary), *args], name="vantel-fichaje-pc",
                            env_extra=env_extra, clean_output=True)
    else:
        app = session.start_app(*args, env_extra=env_extra)
    main = session.window(MAIN_TITLE, timeout=30, watch=app)
    return app, main


def waits(servicio, token=None):
    return [p for p in servicio.peticiones("/espera") if token is None or p.token == token]


# ----------------------------------------------------------------------------- nginx


NGINX_CONF = """\
daemon off;
master_process off;
pid {d}/nginx.pid;
error_log {d}/error.log info;
events {{ worker_connections 256; }}
http {{
    access_log {d}/access.log;
    client_body_temp_path {d}/body;
    proxy_temp_path {d}/proxy;
    fastcgi_temp_path {d}/fastcgi;
    uwsgi_temp_path {d}/uwsgi;
    scgi_temp_path {d}/scgi;
    server {{
        listen {host}:{port} ssl http2;
        ssl_certificate {certs}/server.crt;
        ssl_certificate_key {certs}/server.key;
        ssl_protocols TLSv1.3;
        location / {{
            proxy_pass https://{host}:{upstream};
            proxy_http_version 1.1;
            proxy_read_timeout {read_timeout}s;
            proxy_ssl_trusted_certificate {certs}/ca.crt;
            proxy_ssl_verify on;
            proxy_ssl_name localhost; # the certificate names 127.0.0.1 as an IP, which nginx does not match
        }}
    }}
}}
"""


@pytest.fixture
def behind_nginx(session, service_config):
    """The stand-in on a port of its own, holding waits HOLD_S, behind a real nginx on the
    origin the build talks to (TLS 1.3, HTTP/2, proxy_read_timeout 10 s). Returns the stand-in."""
    nginx = need("nginx")
    srv = service_config.servicio(espera_max_s=HOLD_S)
    srv.puerto = 0
    srv.start()
    d = session.root / "nginx"
    d.mkdir()
    conf = d / "nginx.conf"
    conf.write_text(NGINX_CONF.format(d=d, host=service_config.host, port=service_config.port,
                                      upstream=srv.puerto, certs=service_config.certs,
                                      read_timeout=NGINX_READ_TIMEOUT_S))
    proc = session.start([nginx, "-p", str(d), "-c", str(conf), "-e", str(d / "error.log")],
                         name="nginx")

    session.wait_for(lambda: _accepts(service_config.host, service_config.port), 10,
                     "nginx to listen", watch=proc)
    try:
        yield srv
    finally:
        srv.stop()


def _accepts(host, port) -> bool:
    import socket
    try:
        with socket.create_connection((host, port), timeout=0.5):
            return True
    except OSError:
        return False


@pytest.mark.long
def test_behind_nginx_cut_waits_keep_the_screen_connected_and_codes_quick(session, behind_nginx):
    srv = behind_nginx
    app, main = start_paired(session, srv)
    # Paired through nginx: the heartbeat and the first wait reach the stand-in behind it.
    session.wait_for(lambda: srv.peticiones("/latido") and waits(srv), 30,
                     "the first heartbeat and wait through nginx", watch=app)
    # nginx cuts each held wait at 10 s with 504; the next goes out at once, not after a
    # back-off, and the screen stays connected throughout.
    session.wait_for(lambda: len(waits(srv)) >= 3, scaled(3 * NGINX_READ_TIMEOUT_S + 10),
                     "two waits cut by nginx and the third sent", watch=app)
    ws = waits(srv)
    gaps = [round(b.t_mono - a.t_mono, 2) for a, b in zip(ws, ws[1:])]
    print("gaps between waits behind nginx (s):", gaps)
    assert all(g <= NGINX_READ_TIMEOUT_S + LATE_S for g in gaps[:2]), gaps
    wait_texts(session, main, CONNECTED, absent=(OFFLINE,), timeout=10, watch=app)

    # A request listed now is answered in the held wait, and its code asked for at once.
    srv.ajustar_codigo(**STEADY)
    mark = srv.marca()
    asked = time.monotonic()
    sol = srv.pedir_codigo(*ANA)
    req = srv.esperar_peticion(
        lambda p: p.ruta == "/codigo" and p.consulta.get("solicitud") == sol, timeout=15,
        desde=mark)
    took = req.t_mono - asked
    print(f"code asked for {took:.2f} s after the request was listed (behind nginx)")
    assert took <= scaled(CODE_WITHIN_S), took
    wait_texts(session, main, ANA[0], timeout=10, watch=app)
    # Every call went through nginx over one HTTP/2 connection (its access log says HTTP/2.0).
    log = (session.root / "nginx" / "access.log").read_text(errors="replace")
    assert "HTTP/2.0" in log and "/api/fichaje/pantalla/espera" in log


# ----------------------------------------------------------------------------- wrong clock

CLOCKS = {
    # faketime's offset: the test certificates are valid from when they were made, for 825 days
    "behind-2y": ("-2y", "not yet valid"),
    "ahead-3y": ("+3y", "expired"),
}


@pytest.mark.parametrize("offset,problem", CLOCKS.values(), ids=CLOCKS.keys())
def test_a_clock_years_off_is_named_on_screen_and_in_the_log(session, servicio, offset, problem):
    faketime = need("faketime")
    session.allow_log_line(r"certificate of .* refused: " + problem,
                           "the certificate is refused at the faked date on purpose")
    app, main = start_paired(session, servicio, argv_prefix=(faketime, "-f", offset),
                             env_extra={"FAKETIME_DONT_FAKE_MONOTONIC": "1"})
    # The screen says it has no connection, and why: this computer's date and time.
    reading = wait_texts(session, main, OFFLINE, "hora", timeout=40, watch=app)
    print(reading.text)
    err = app.stderr()
    assert f"refused: {problem}" in err, err[-3000:]
    # The build's own CA knows the authority: only the real fault is logged.
    assert "unknown authority" not in err, err[-3000:]
    assert "check this computer's clock" in err, err[-3000:]
    # Nothing reached the service.
    assert not servicio.peticiones("/latido") and not servicio.peticiones("/espera")
