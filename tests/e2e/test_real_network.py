"""The screen on a shop's real network, made of parts nobody here wrote: Debian's nginx in front of
the service (TLS 1.3 and HTTP/2, a proxy that cuts long requests), a computer whose clock is
years off (libfaketime), a link that goes down and comes back (a network namespace with a veth
pair). What is checked is what the shop sees on the screen, what the service receives and what
the program's log says."""

from __future__ import annotations

import ctypes
import os
import re
import shutil
import socket
import subprocess
import threading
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


# ----------------------------------------------------------------------------- network loss


class LinkedNamespace:
    """A network namespace for the program whose only way out is a veth link to this test's own
    namespace, where the stand-in listens on 127.0.0.1. The build's origin is 127.0.0.1:PORT, so
    the program's namespace has no loopback of its own and routes 127.0.0.1 over the link (the
    kernel's route_localnet), as a shop's computer reaches its service over its network: take the
    link down and the service is gone, with no answer and no reset, as on a pulled cable."""

    def __init__(self, ip: str):
        self.ip = ip
        n = os.getpid() % 100000
        self.name = f"vantel-e2e-{os.getpid()}"
        self.outer, self.inner = f"vt{n}o", f"vt{n}i"
        third = n % 250 + 1
        self.outer_addr, self.inner_addr = f"10.231.{third}.1", f"10.231.{third}.2"
        self.made = False

    def run(self, *argv: str) -> None:
        r = subprocess.run([self.ip, *argv], capture_output=True, text=True)
        if r.returncode != 0:
            raise OSError(f"ip {' '.join(argv)}: {r.stderr.strip()}")

    def sysctl(self, netns: str | None, **values) -> None:
        for key, value in values.items():
            path = "/proc/sys/net/ipv4/conf/" + key.replace(".", "/") if "." in key else key
            argv = ["sh", "-c", f"echo {value} > {path}"]
            if netns:
                argv = [self.ip, "netns", "exec", netns, *argv]
            subprocess.run(argv, check=True)

    def make(self) -> None:
        self.run("netns", "add", self.name)
        self.made = True
        self.run("link", "add", self.outer, "type", "veth", "peer", "name", self.inner, "netns",
                 self.name)
        self.run("addr", "add", f"{self.outer_addr}/30", "dev", self.outer)
        self.run("link", "set", self.outer, "up")
        # Packets for 127.0.0.1 come in over the link and go back out over it.
        self.sysctl(None, **{f"{self.outer}.route_localnet": 1})
        self.run("-n", self.name, "addr", "add", f"{self.inner_addr}/30", "dev", self.inner)
        self.sysctl(self.name, **{"all.route_localnet": 1, f"{self.inner}.route_localnet": 1,
                                  "all.rp_filter": 0, f"{self.inner}.rp_filter": 0})
        self.up()

    def up(self) -> None:
        """The link up and its default route back, as a network manager restores them."""
        self.run("-n", self.name, "link", "set", self.inner, "up")
        self.run("-n", self.name, "route", "replace", "default", "via", self.outer_addr)

    def down(self) -> None:
        self.run("-n", self.name, "link", "set", self.inner, "down")

    def remove(self) -> None:
        if self.made:
            subprocess.run([self.ip, "netns", "del", self.name], capture_output=True)
            subprocess.run([self.ip, "link", "del", self.outer], capture_output=True)


class XRelay:
    """The session's X server for a program in another network namespace. The X server listens
    on an abstract socket, and those belong to a network namespace; the file socket in
    /tmp/.X11-unix is shared by every worker's X server of the same number. So the relay
    listens on the same abstract name inside the program's namespace and passes each
    connection on to the X server here."""

    CLONE_NEWNET = 0x40000000

    def __init__(self, netns_path: str, display: str):
        number = display.lstrip(":").split(".")[0]
        self.address = "\0/tmp/.X11-unix/X" + number
        self.listener = self._listen_in(netns_path)
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def _listen_in(self, netns_path: str) -> socket.socket:
        libc = ctypes.CDLL(None, use_errno=True)
        own = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
        target = os.open(netns_path, os.O_RDONLY)
        try:
            if libc.setns(target, self.CLONE_NEWNET) != 0:
                raise OSError(ctypes.get_errno(), "setns into the program's namespace")
            try:
                listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                listener.bind(self.address)
                listener.listen(16)
                return listener
            finally:
                if libc.setns(own, self.CLONE_NEWNET) != 0:
                    raise RuntimeError("could not come back to the test's own network namespace")
        finally:
            os.close(own)
            os.close(target)

    def _accept(self) -> None:
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            try:
                server.connect(self.address)
            except OSError:
                client.close()
                continue
            for a, b in ((client, server), (server, client)):
                threading.Thread(target=self._pump, args=(a, b), daemon=True).start()

    @staticmethod
    def _pump(src: socket.socket, dst: socket.socket) -> None:
        try:
            while data := src.recv(65536):
                dst.sendall(data)
        except OSError:
            pass
        finally:
            for s in (src, dst):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

    def close(self) -> None:
        """Takes no new connections. Those made go on until the program ends with the session,
        which is torn down after this fixture: cutting them here would end its display first."""
        self.listener.close()


@pytest.fixture
def linked_namespace(session):
    ip = need("ip")
    ns = LinkedNamespace(ip)
    try:
        ns.make()
    except (OSError, subprocess.CalledProcessError) as e:
        ns.remove()
        pytest.skip(f"this machine does not let the test make a network namespace with a veth "
                    f"link (needs root or CAP_NET_ADMIN and /run/netns): {e}")
    relay = None
    try:
        relay = XRelay(f"/run/netns/{ns.name}", session.display)
        yield ns
    finally:
        if relay:
            relay.close()
        ns.remove()


OFFLINE_WITHIN_S = 10.0  # the screen says it is offline this soon after the link goes down
BACK_WITHIN_S = 2.0  # and asks for a waiting request's code this soon after it comes back


@pytest.mark.long
def test_a_link_that_goes_down_and_comes_back(session, servicio, linked_namespace):
    ns = linked_namespace
    servicio.ajustar_codigo(**STEADY)
    app, main = start_paired(session, servicio, argv_prefix=(ns.ip, "netns", "exec", ns.name))
    session.wait_for(lambda: waits(servicio), 30, "the first wait over the link", watch=app)
    wait_texts(session, main, CONNECTED, timeout=20, watch=app)

    # A link that drops for a moment is no outage: nobody is told.
    ns.down()
    ns.up()
    session.stays(lambda: "the network is gone" not in app.stderr(), 4,
                  "no loss told for a link that came back at once")

    # The link goes: no answer, no reset. The held wait would only fail at its own time limit.
    down = time.monotonic()
    ns.down()
    wait_texts(session, main, OFFLINE, absent=(CONNECTED,), timeout=scaled(OFFLINE_WITHIN_S + 10),
               watch=app)
    offline_after = time.monotonic() - down
    print(f"offline shown {offline_after:.2f} s after the link went down")
    assert offline_after <= scaled(OFFLINE_WITHIN_S), offline_after
    assert "the network is gone" in app.stderr()

    # An employee asks for a code meanwhile; the link comes back and the code is asked for at
    # once, not when a back-off timer fires.
    mark = servicio.marca()
    sol = servicio.pedir_codigo(*ANA)
    up = time.monotonic()
    ns.up()
    req = servicio.esperar_peticion(
        lambda p: p.ruta == "/codigo" and p.consulta.get("solicitud") == sol,
        timeout=scaled(30), desde=mark)
    back_after = req.t_mono - up
    print(f"code asked for {back_after:.2f} s after the link came back")
    assert back_after <= scaled(BACK_WITHIN_S), back_after
    wait_texts(session, main, ANA[0], timeout=10, watch=app)
    assert "the network is back" in app.stderr()


# ----------------------------------------------------------------------------- proxies

TINYPROXY_CONF = """\
Port {port}
Listen 127.0.0.1
Timeout 60
MaxClients 20
BasicAuth vantel secreto-de-prueba
LogLevel Info
LogFile "{d}/tinyproxy.log"
PidFile "{d}/tinyproxy.pid"
"""


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def password_proxy(session) -> str:
    """A real tinyproxy that asks for a password (BasicAuth); returns its address."""
    tinyproxy = need("tinyproxy")
    d = session.root / "tinyproxy"
    d.mkdir()
    port = free_port()
    conf = d / "tinyproxy.conf"
    conf.write_text(TINYPROXY_CONF.format(port=port, d=d))
    proc = session.start([tinyproxy, "-d", "-c", str(conf)], name="tinyproxy")
    session.wait_for(lambda: _accepts("127.0.0.1", port), 10, "tinyproxy to listen", watch=proc)
    return f"http://127.0.0.1:{port}"


def dead_proxy(session) -> str:
    """A proxy address where nothing listens."""
    return f"http://127.0.0.1:{free_port()}"


PROXIES = {
    # how the proxy is set up, the log's words, the screen's cause line
    "asks-for-a-password": (password_proxy, "the proxy asks for a password",
                            "El proxy de la red pide usuario y contraseña"),
    "cannot-be-reached": (dead_proxy, "the proxy cannot be reached",
                          "No se puede llegar al proxy de la red"),
}


@pytest.mark.parametrize("make_proxy,logged,shown", PROXIES.values(), ids=PROXIES.keys())
def test_a_proxy_in_the_way_is_named_not_the_service(session, servicio, make_proxy, logged,
                                                      shown):
    proxy = make_proxy(session)
    app, main = start_paired(session, servicio,
                             env_extra={"https_proxy": proxy, "HTTPS_PROXY": proxy,
                                        "no_proxy": "", "NO_PROXY": ""})
    wait_texts(session, main, OFFLINE, shown, timeout=40, watch=app)
    err = app.stderr()
    assert logged in err, err[-3000:]
    # The proxy's refusal is not put down to the service, which never saw a request.
    assert not re.search(r"/(latido|espera) answered 407", err), err[-3000:]
    assert not servicio.peticiones()


def test_a_retry_after_on_a_refused_wait_is_honoured(session, servicio):
    """The service's Retry-After reaches the page among the response's headers: the next wait
    comes no sooner than it says, where the first back-off would have been 2 s."""
    retry_s = 6
    servicio.fallar("espera", 503, error="En mantenimiento", cabeceras={"Retry-After": str(retry_s)})
    app, main = start_paired(session, servicio)
    session.wait_for(lambda: len(waits(servicio)) >= 2, scaled(retry_s * 1.25 + 15),
                     "the wait after the refused one", watch=app)
    refused, nxt = waits(servicio)[:2]
    assert refused.estado == 503
    gap = nxt.t_mono - refused.t_mono
    print(f"next wait {gap:.2f} s after a 503 with Retry-After: {retry_s}")
    assert retry_s <= gap <= retry_s * 1.25 + scaled(LATE_S), gap
