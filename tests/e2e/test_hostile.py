"""Answers from the service that are bad on purpose: none of them takes the screen down. Each row
starts the real program against the local service, has the service answer badly, and checks what
a person or the service sees: the loops go on (the service hears from the screen again, a later
request shows its code), the program's memory stays near its idle figure where a body is the
attack, the code shows or stays away as it should, and the program's log says what it refused."""

from __future__ import annotations

import re
import sys
import threading
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Callable, Optional

import pytest

from harness import scaled
from harness.pantalla import PAIRING_HEADING, read_window, start_unpaired, type_code, wait_texts
from window_driver import MAIN_TITLE

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "bench"))
from proc_tree import process_tree  # noqa: E402

ESPERA = "/api/fichaje/pantalla/espera"
SIZE_LIMIT = 4 * 1024 * 1024  # the answer size limit (BodyLimits in the HTTP facility)
BODY_DEADLINE_S = 20.0  # the whole-body deadline, counted from the head
GROWTH_MAX_MB = 100  # how far above its idle figure the program's tree may go
RETRY_S = 3.0  # a failed code call is asked again after this long
CODE_FLOOR_S = 1.0 + 0.3  # the shortest code time, and the margin after it
STEADY = {"pin": "072519", "ventana": 1, "cambia_en_ms": 30000}
SIN_TOKEN = "Vantel no ha terminado el enlace. Prueba otra vez"


def rss_by_process(pid: int) -> dict[str, float]:
    """Resident size of the program and of each of its WebKit processes, in MB. Resident, not
    proportional: on a machine where others run WebKit too, a share of the libraries' pages
    moves to our processes whenever one of theirs ends."""
    out: dict[str, float] = {}
    for p in process_tree(pid):
        try:
            text = Path(f"/proc/{p}/status").read_text()
        except OSError:
            continue
        name = re.search(r"^Name:\s+(.*)$", text, re.M)
        m = re.search(r"^VmRSS:\s+(\d+) kB", text, re.M)
        if name and m:
            out[f"{name.group(1)}[{p}]"] = int(m.group(1)) / 1024
    return out


def tree_rss_mb(pid: int) -> float:
    """The program's tree together, in MB."""
    return sum(rss_by_process(pid).values())


class PeakMemory:
    """Samples the tree's memory ten times a second while it runs; `peak` is the largest."""

    def __init__(self, pid: int):
        self.pid = pid
        self.peak = 0.0
        self.at_peak: dict[str, float] = {}
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        while not self._stop.is_set():
            each = rss_by_process(self.pid)
            if sum(each.values()) > self.peak:
                self.peak, self.at_peak = sum(each.values()), each
            self._stop.wait(0.1)

    def __enter__(self) -> "PeakMemory":
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join(5)


@dataclass
class Screen:
    """A paired program started hidden, waiting on the service."""

    session: object
    servicio: object
    app: object
    main: int
    token: Optional[str]
    idle_mb: float = 0.0
    mark: int = 0  # the service's request log index when the bad answers began

    def faulted(self, ruta: str) -> list:
        return [p for p in self.servicio.peticiones(ruta) if p.indice >= self.mark and p.fallo]

    def wait_faulted(self, ruta: str, n: int, timeout: float):
        """Waits until `n` requests to `ruta` got a bad answer."""
        return self.session.wait_for(lambda: len(self.faulted(ruta)) >= n and self.faulted(ruta),
                                     timeout, f"{n} requests to {ruta} answered badly",
                                     watch=self.app)

    def logged(self, text: str, timeout: float = 10):
        self.session.wait_for(lambda: text in self.app.stderr(), timeout, f"{text!r} in the log",
                              watch=self.app)

    def in_front(self) -> bool:
        return (self.session.is_mapped(self.main)
                and "_NET_WM_STATE_ABOVE" in self.session.net_wm_state(self.main))

    def serves_a_code(self, timeout: float = 30) -> None:
        """The loops go on: a request listed now is fetched and its code comes to the front."""
        self.servicio.quitar_fallos()
        self.servicio.ajustar_codigo(**STEADY)
        sol = self.servicio.pedir_codigo("Ana López", "#e0457b")
        self.session.wait_for(
            lambda: any(p.consulta.get("solicitud") == sol and p.estado == 200
                        for p in self.servicio.peticiones("/codigo")),
            timeout, "the code of a request listed afterwards", watch=self.app)
        self.session.wait_for(self.in_front, 10, "the code in front", watch=self.app)


def start_paired(session, servicio) -> Screen:
    servicio.espera_max_s = 1  # waits come back every second: the next one meets the fault
    token = servicio.emitir_token()
    session.write_token(token)
    app = session.start_app("--oculto")
    main = session.window(MAIN_TITLE, timeout=30, watch=app)
    screen = Screen(session, servicio, app, main, token)
    session.wait_for(lambda: sum(p.estado == 200 and p.token == token
                                 for p in servicio.peticiones("/espera")) >= 3,
                     30, "three answered waits", watch=app)
    samples = []
    for _ in range(10):
        samples.append(tree_rss_mb(app.pid))
        time.sleep(0.1)  # ten samples over a second, for a median
    screen.idle_mb = sorted(samples)[len(samples) // 2]
    detail = ", ".join(f"{k} {v:.0f}" for k, v in rss_by_process(app.pid).items())
    print(f"idle: {screen.idle_mb:.0f} MB RSS ({detail})")
    return screen


# ----------------------------------------------------------------------------- rows


def too_big_body(**fault) -> Callable[[Screen], None]:
    """Every wait gets a body far over the size limit: each is cut at the limit, logged, and the
    loop backs off and asks again; the memory stays near idle."""

    def row(s: Screen) -> None:
        s.servicio.fallar("espera", veces=None, **fault)
        s.wait_faulted("/espera", 3, 40)  # the second and third came after a back-off each
        s.logged(f"GET {ESPERA} body failed: the answer is larger than the limit of "
                 f"{SIZE_LIMIT} bytes")
        assert not s.session.is_mapped(s.main)

    return row


def trickling_body(s: Screen) -> None:
    """A body of one byte every 3 s is given up at the body deadline, and the wait is asked again
    after the back-off; the next wait is answered normally."""
    s.servicio.fallar("espera", cuerpo=b'{"solicitudes": [], "fichadas": []}' + b" " * 40,
                      lento_ms=3000)
    [slow] = s.wait_faulted("/espera", 1, 15)
    later = s.session.wait_for(
        lambda: next((p for p in s.servicio.peticiones("/espera") if p.indice > slow.indice),
                     None), BODY_DEADLINE_S + 15, "a wait after the trickling one", watch=s.app)
    gap = later.t_mono - slow.t_mono
    print(f"next wait {gap:.1f} s after the trickling one's head")
    # Given up at the deadline (the body alone would take over two minutes), never before it.
    assert BODY_DEADLINE_S - 0.5 <= gap <= scaled(BODY_DEADLINE_S + 10), gap
    s.logged(f"GET {ESPERA} body failed: the body was not whole "
             f"{int(BODY_DEADLINE_S * 1000)} ms after its head")


def long_name(s: Screen) -> None:
    """A name of one letter and 100,000 combining accents: the code shows within a second of its
    answer, and the page goes on to confirm the clock-in."""
    s.servicio.ajustar_codigo(**STEADY)
    sol = s.servicio.pedir_codigo("A" + "\u0301" * 100_000, "#e0457b")
    code = s.session.wait_for(
        lambda: next((p for p in s.servicio.peticiones("/codigo")
                      if p.consulta.get("solicitud") == sol and p.t_respuesta), None),
        15, "the code call of the long name", watch=s.app)
    s.session.wait_for(s.in_front, 10, "the code in front", watch=s.app, interval=0.02)
    print(f"window in front {time.monotonic() - code.t_respuesta:.2f} s after the answer")
    # The window may come to the front before its page is painted: the display read off the
    # screen tells. Timed from the grab that showed it (a reading takes a second or two after
    # the grab, and the grab before may have come just too early; a hang is minutes).
    def painted():
        grabbed = time.monotonic()
        return grabbed if read_window(s.session, s.main).has("Cambia cada 30 segundos") else None

    took = s.session.wait_for(painted, 15, "the code display on screen", interval=0.1,
                              watch=s.app) - code.t_respuesta
    print(f"code display on screen {took:.2f} s after the answer")
    assert took <= scaled(6.0), f"the code took {took:.2f} s to show"
    s.servicio.fichar(sol)
    s.session.wait_for(lambda: not s.session.is_mapped(s.main), 10,
                       "main hidden after the clock-in", watch=s.app)


def long_pin(s: Screen) -> None:
    """A PIN of a million digits is a failed code call: nothing shows, the call is retried after
    3 s, and a good code afterwards shows."""
    s.servicio.ajustar_codigo(pin="7" * 1_000_000, ventana=1, cambia_en_ms=30000)
    sol = s.servicio.pedir_codigo("Ana López", "#e0457b")

    def answered_calls():
        return [p for p in s.servicio.peticiones("/codigo")
                if p.consulta.get("solicitud") == sol and p.t_respuesta]

    first = s.session.wait_for(lambda: answered_calls(), 15, "the first code call",
                               watch=s.app)[0]
    s.session.wait_for(lambda: len(answered_calls()) >= 2, 15, "the code call retried",
                       watch=s.app)
    again = answered_calls()[1]
    gap = again.t_mono - first.t_respuesta
    assert RETRY_S - 0.2 <= gap <= scaled(RETRY_S + 2), f"retried {gap:.2f} s after the answer"
    assert not s.session.is_mapped(s.main), "a PIN the display cannot show came to the front"
    s.logged(f"page main: código de la solicitud {sol} descartado: PIN que no se puede mostrar")


def good_code_at_the_next_retry(s: Screen) -> None:
    s.servicio.ajustar_codigo(**STEADY)
    s.session.wait_for(s.in_front, 15, "a good code in front at the next retry", watch=s.app)


def zero_code_time(s: Screen) -> None:
    """A code whose time to change is 0 is renewed no sooner than 1 s + 0.3 s after each answer."""
    s.servicio.ajustar_codigo(pin="072519", ventana=1, cambia_en_ms=0)
    sol = s.servicio.pedir_codigo("Ana López", "#e0457b")
    s.session.wait_for(s.in_front, 15, "the code in front", watch=s.app)

    def calls():
        return [p for p in s.servicio.peticiones("/codigo") if p.consulta.get("solicitud") == sol]

    s.session.wait_for(lambda: len(calls()) >= 5, 20, "five code calls", watch=s.app)
    got = calls()[:5]
    gaps = [b.t_mono - a.t_respuesta for a, b in zip(got, got[1:])]
    print("renewed after " + ", ".join(f"{g:.2f}" for g in gaps) + " s")
    assert min(gaps) >= CODE_FLOOR_S - 0.15, gaps


def bad_token(s: Screen) -> None:
    """A pairing answer whose token holds CR LF is a failed pairing: the form says so, nothing is
    stored, nothing is sent with it."""
    s.servicio.nuevo_codigo_enlace("ABCD-1234")
    s.servicio.fallar("enlazar", con={"token": "abc\r\ndef"})
    type_code(s.session, s.main, "abcd1234")
    pairing = s.servicio.esperar_peticion(
        lambda p: p.ruta == "/enlazar" and p.estado is not None, timeout=scaled(20), desde=s.mark)
    assert pairing.estado == 200
    wait_texts(s.session, s.main, PAIRING_HEADING, SIN_TOKEN, watch=s.app)
    assert not s.session.token_path.exists()
    assert not s.servicio.peticiones("/latido") and not s.servicio.peticiones("/espera")
    s.logged("page main: enlace fallido: el token no es válido")
    assert "abc" not in s.app.stderr()


@dataclass
class Row:
    run: Callable[[Screen], None]  # the bad answers and what they lead to
    then: Optional[Callable[[Screen], None]] = None  # the screen afterwards, with good answers
    paired: bool = True
    bounded_memory: bool = False  # while `run` runs (a code on screen costs memory of its own)


ROWS = {
    "endless-body": Row(too_big_body(sin_fin=True), Screen.serves_a_code, bounded_memory=True),
    "gzip-bomb-1GiB": Row(too_big_body(bomba=1 << 30), Screen.serves_a_code, bounded_memory=True),
    "trickling-body": Row(trickling_body, Screen.serves_a_code),
    "long-name": Row(long_name),
    "long-pin": Row(long_pin, good_code_at_the_next_retry, bounded_memory=True),
    "zero-code-time": Row(zero_code_time),
    "token-with-cr-lf": Row(bad_token, paired=False),
}


@pytest.mark.parametrize("row", ROWS.values(), ids=ROWS.keys())
def test_a_hostile_answer_does_not_take_the_screen_down(session, servicio, row: Row):
    if row.paired:
        s = start_paired(session, servicio)
    else:
        app, main = start_unpaired(session)
        s = Screen(session, servicio, app, main, token=None, idle_mb=tree_rss_mb(app.pid))
    s.mark = servicio.marca()
    with PeakMemory(s.app.pid) as memory:
        row.run(s)
    detail = ", ".join(f"{k} {v:.0f}" for k, v in memory.at_peak.items())
    print(f"peak: {memory.peak:.0f} MB RSS, {memory.peak - s.idle_mb:+.0f} MB from idle ({detail})")
    if row.bounded_memory:
        assert memory.peak - s.idle_mb <= GROWTH_MAX_MB, (
            f"the tree went from {s.idle_mb:.0f} to {memory.peak:.0f} MB ({detail})")
    if row.then:
        row.then(s)
    assert s.app.alive()
    if row.paired:
        assert s.session.token_path.read_text() == s.token
