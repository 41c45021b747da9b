"""The road of one clock-in on the real program, as the shop and the clock-in service see it:
a listed request brings its code to the front, the code is renewed on time, a reported clock-in
is confirmed and the window goes away, waiting employees are served in order, and Escape
dismisses a code. The service is the local stand-in (local_service/servicio.py) over HTTPS.

Screenshots of the code display, the confirmation and the linked view land in
tests/e2e/artifacts/ for a person to look at."""

from __future__ import annotations

import statistics
import time
from pathlib import Path

import pytest

from harness import scaled
from harness.grab import settled_grab
from harness.pantalla import wait_texts
from window_driver import ALL_DESKTOPS, MAIN_TITLE, is_exactly_centred, start_dock

ARTIFACTS = Path(__file__).resolve().parent / "artifacts"

HOLD_S = 1.9  # the confirmation's hold before the next request or the window's hiding
RENEW_MARGIN_S = 0.3  # renewal comes this long after the code's change time
RETRY_S = 3.0  # a failed code fetch is asked again after this long, or up to SPREAD times it
SPREAD = 1.25
TOLERANCE_S = 0.15
LATE_S = 0.6  # a timer fires late, never early, on a machine busy with other tests

# A code that stays put for the length of a test: no renewal comes in between, and the
# screenshot shows a PIN known in advance (with a leading zero, as the service may send).
STEADY_PIN = "072519"
STEADY = {"pin": STEADY_PIN, "ventana": 1, "cambia_en_ms": 30000}

ANA = ("Ana López", "#e0457b")
BEA = ("Beatriz Ruiz", "#2f9e74")


# ----------------------------------------------------------------------------- helpers


class Screen:
    """The program started paired against the service, and what the tests need of it."""

    def __init__(self, session, servicio, app, main, token):
        self.session = session
        self.servicio = servicio
        self.app = app
        self.main = main
        self.token = token

    def codigo_requests(self, solicitud=None, since=0):
        return [p for p in self.servicio.peticiones("/codigo") if p.indice >= since
                and (solicitud is None or p.consulta.get("solicitud") == solicitud)]

    def wait_codigo(self, solicitud, since=0, timeout=15.0):
        """The first GET /codigo for `solicitud` at log index >= since."""
        return self.session.wait_for(
            lambda: next(iter(self.codigo_requests(solicitud, since)), None), timeout,
            f"GET /codigo?solicitud={solicitud}", watch=self.app)

    def wait_answered_espera(self, after_mono, timeout=10.0):
        """The first wait answered (200) at or after the monotonic time `after_mono`: the answer
        that carried what the service changed then."""
        def answered():
            done = [p for p in self.servicio.peticiones("/espera") if p.estado == 200
                    and p.t_respuesta is not None and p.t_respuesta >= after_mono]
            return min(done, key=lambda p: p.t_respuesta) if done else None
        return self.session.wait_for(answered, timeout, "a wait answer after the change",
                                     watch=self.app)

    def wait_holding(self, *ids, since=0, timeout=10.0):
        """Waits until the page holds exactly these request ids: it says so in its next wait."""
        want = list(ids)
        return self.session.wait_for(
            lambda: any(p.tengo == want and p.indice >= since
                        for p in self.servicio.peticiones("/espera")),
            timeout, f"a wait from a page that holds {want}", watch=self.app)

    def mapped(self):
        return self.session.is_mapped(self.main)

    def above(self):
        return "_NET_WM_STATE_ABOVE" in self.session.net_wm_state(self.main)


def shown_in_front(session, win):
    """Everything a code asks of the window manager, as a dict for the failure message; truthy
    only when all hold."""
    state = {
        "mapped": session.is_mapped(win),
        "above": "_NET_WM_STATE_ABOVE" in session.net_wm_state(win),
        "all desktops": session.net_wm_desktop(win) == ALL_DESKTOPS,
        "centred in the work area": is_exactly_centred(session, win),
        "active": session.active_window() == win,
    }
    if all(state.values()):
        return state
    state["frame"] = session.frame_geometry(win)
    state["work area"] = session.workarea()
    return _Falsy(state)


class _Falsy(dict):
    def __bool__(self):
        return False


def settled_screenshot(session, win, name: str, timeout: float = 10.0) -> Path:
    """Saves the client area of `win` as artifacts/<test>-<name>.png once it has stopped moving."""
    return settled_grab(session, win, ARTIFACTS / f"{session.test_name}-{name}.png", timeout)


def gaps(requests) -> list[float]:
    return [round(b.t_mono - a.t_mono, 3) for a, b in zip(requests, requests[1:])]


# ----------------------------------------------------------------------------- fixtures


def start_screen(session, servicio, *args) -> Screen:
    """The program started with a token the service issued, beside a panel, and with its wait
    loop running against the service."""
    start_dock(session)
    token = servicio.emitir_token()
    session.write_token(token)
    app = session.start_app(*args)
    main = session.window(MAIN_TITLE, timeout=30, watch=app)
    session.wait_for(lambda: any(p.token == token for p in servicio.peticiones("/espera")), 30,
                     "the page's first wait", watch=app)
    return Screen(session, servicio, app, main, token)


@pytest.fixture
def hidden_screen(session, servicio) -> Screen:
    """Paired, started with --oculto: main stays hidden until a code comes."""
    screen = start_screen(session, servicio, "--oculto")
    assert not screen.mapped()
    return screen


# ----------------------------------------------------------------------------- tests


def test_a_listed_request_brings_its_code_to_the_front(session, servicio, hidden_screen):
    s = hidden_screen
    servicio.ajustar_codigo(**STEADY)
    mark = servicio.marca()
    sol = servicio.pedir_codigo(*ANA)
    req = s.wait_codigo(sol, since=mark)
    assert req.metodo == "GET"
    assert req.ruta_cruda == f"/api/fichaje/pantalla/codigo?solicitud={sol}"
    assert req.token == s.token
    session.wait_for(lambda: shown_in_front(session, s.main), 10,
                     "main mapped, above, on every desktop, centred and focused", watch=s.app)
    shot = settled_screenshot(session, s.main, "code")
    print(f"{shot}: expect PIN {STEADY_PIN[:3]} {STEADY_PIN[3:]} for {ANA[0]}")
    # one code, asked for once
    assert len(s.codigo_requests(since=mark)) == 1


RENEWALS = {
    # (code members forced by the service, expected time between two fetches)
    "cambia_en_ms": ({"cambia_en_ms": 2500}, 2.5 + RENEW_MARGIN_S),
    "caduca_en_s-only": ({"cambia_en_ms": None, "caduca_en_s": 3}, 3.0 + RENEW_MARGIN_S),
}


@pytest.mark.parametrize("forced,period", RENEWALS.values(), ids=RENEWALS.keys())
def test_codes_are_renewed_on_time(session, servicio, hidden_screen, forced, period):
    s = hidden_screen
    servicio.ajustar_codigo(3000, **forced)
    mark = servicio.marca()
    sol = servicio.pedir_codigo(*ANA)
    s.wait_codigo(sol, since=mark)
    session.wait_for(lambda: s.mapped(), 10, "main to show the code", watch=s.app)
    fetches = session.wait_for(
        lambda: len(s.codigo_requests(sol, mark)) >= 6 and s.codigo_requests(sol, mark), 7 * period,
        "six code fetches", watch=s.app, interval=0.1)
    # The first renewal is timed from the end of the first show, which maps the window and
    # paints the display whole; the later ones from a window already in front.
    # A busy machine makes one renewal late now and then, never early: each gap within
    # [period - tolerance, period + LATE_S], and their median within the tolerance.
    seen = gaps(fetches[1:6])
    print(f"renewal gaps {seen} (expected {period})")
    assert all(period - TOLERANCE_S <= g <= period + LATE_S for g in seen), \
        f"gaps between code fetches {seen}, expected {period} (-{TOLERANCE_S}, +{LATE_S})"
    assert abs(statistics.median(seen) - period) <= TOLERANCE_S, \
        f"gaps between code fetches {seen}: median off {period} by more than {TOLERANCE_S}"
    assert all(p.estado == 200 for p in fetches[:4])
    # every renewal keeps the window in front
    assert shown_in_front(session, s.main)


def test_a_clock_in_is_confirmed_and_the_window_hides_after_the_hold(session, servicio,
                                                                      hidden_screen):
    s = hidden_screen
    servicio.ajustar_codigo(**STEADY)
    sol = servicio.pedir_codigo(*ANA)
    s.wait_codigo(sol)
    session.wait_for(lambda: shown_in_front(session, s.main), 10, "the code in front",
                     watch=s.app)
    before = time.monotonic()
    servicio.fichar(sol)
    answer = s.wait_answered_espera(before)
    # watch closely: main must stay for the hold, then go
    unmapped_at = None
    deadline = answer.t_respuesta + scaled(HOLD_S + 1.5)
    while time.monotonic() < deadline:
        if not s.mapped():
            unmapped_at = time.monotonic()
            break
        time.sleep(0.02)
    assert unmapped_at is not None, f"main still mapped {HOLD_S + 1.5} s after the clock-in"
    held = unmapped_at - answer.t_respuesta
    print(f"main hidden {held:.3f} s after the clock-in answer")
    assert held >= HOLD_S - 0.2, f"main hidden {held:.3f} s after the clock-in, before the hold"
    assert not s.above(), "the keep-above hint outlives the code"
    # nothing more was asked for, and the program lives on hidden
    session.stays(lambda: s.app.alive() and not s.mapped(), 1.0, "main to stay hidden")
    assert [p.consulta["solicitud"] for p in s.codigo_requests()] == [sol]


def test_waiting_employees_are_served_in_order(session, servicio, hidden_screen):
    s = hidden_screen
    servicio.ajustar_codigo(**STEADY)
    mark = servicio.marca()
    first = servicio.pedir_codigo(*ANA)
    second = servicio.pedir_codigo(*BEA)
    s.wait_codigo(first, since=mark)
    session.wait_for(lambda: shown_in_front(session, s.main), 10, "the first code in front",
                     watch=s.app)
    # the display has the second's name under "Después:" once it has both in its list
    s.wait_holding(first, second, since=mark)
    shot = settled_screenshot(session, s.main, "code-with-next")
    print(f"{shot}: expect {ANA[0]}'s PIN {STEADY_PIN} and 'Después: {BEA[0]}'")
    assert s.codigo_requests(second) == []

    # The second's code is held back by the service, so the confirmation stays on screen
    # for as long as it takes to photograph it.
    servicio.fallar("codigo", estancar_s=scaled(6))
    servicio.ajustar_codigo(**{**STEADY, "pin": "931846"})
    before = time.monotonic()
    servicio.fichar(first)
    answer = s.wait_answered_espera(before)
    shot = settled_screenshot(session, s.main, "confirmation")
    print(f"{shot}: expect '¡Fichaje hecho!' and {ANA[0]}")
    nxt = s.wait_codigo(second, since=mark, timeout=HOLD_S + 5)
    waited = nxt.t_mono - answer.t_respuesta
    print(f"second code asked for {waited:.3f} s after the first's clock-in answer")
    assert HOLD_S - 0.05 <= waited <= HOLD_S + 0.6, \
        f"the second code was asked for {waited:.3f} s after the first's clock-in"
    assert s.mapped(), "main left the screen between two employees"
    session.wait_for(lambda: nxt.estado == 200, scaled(6) + 5, "the held-back code")
    session.wait_for(lambda: shown_in_front(session, s.main), 10, "the second code in front",
                     watch=s.app)
    shot = settled_screenshot(session, s.main, "second-code")
    print(f"{shot}: expect {BEA[0]}'s PIN 931846, no 'Después'")
    # the first was served once and not again
    assert len(s.codigo_requests(first, mark)) == 1


def test_escape_dismisses_the_code_while_it_is_listed(session, servicio, hidden_screen):
    s = hidden_screen
    servicio.ajustar_codigo(**STEADY)
    # unchanged lists come back often (held over a second: waits answered sooner are paced)
    servicio.espera_max_s = 1.1
    mark = servicio.marca()
    sol = servicio.pedir_codigo(*ANA)
    s.wait_codigo(sol, since=mark)
    session.wait_for(lambda: shown_in_front(session, s.main), 10, "the code in front",
                     watch=s.app)
    session.key(s.main, "Escape")
    session.wait_for(lambda: not s.mapped(), 5, "main to hide after Escape", watch=s.app)
    hidden_at = time.monotonic()
    assert not s.above()
    # the service keeps listing it; the screen neither asks for its code nor shows up again
    session.stays(lambda: not s.mapped(), 3.5, "main to stay hidden")
    later = [p for p in servicio.peticiones("/espera")
             if p.estado == 200 and p.t_mono >= hidden_at]
    assert len(later) >= 2, "the service sent too few wait answers to tell"
    assert len(s.codigo_requests(sol, mark)) == 1

    # once the service has dropped it, the same request coming back is served again
    servicio.retirar(sol)
    s.wait_answered_espera(time.monotonic())
    again = servicio.marca()
    servicio.pedir_codigo(*ANA, id=sol)
    s.wait_codigo(sol, since=again)
    session.wait_for(lambda: shown_in_front(session, s.main), 10, "the code in front again",
                     watch=s.app)


BAD_WAITS = {
    "not-json": {"cuerpo": b"<html><body>Proxy error</body></html>"},
    "body-cut-midway": {"cortar_a_medias": True},
}


@pytest.mark.parametrize("bad", BAD_WAITS.values(), ids=BAD_WAITS.keys())
def test_a_bad_wait_answer_keeps_the_code_up_and_backs_off(session, servicio, hidden_screen, bad):
    s = hidden_screen
    servicio.ajustar_codigo(**STEADY)
    # A wait with nothing new comes back (here: cut) within half a second, so a page that took
    # the bad answers for empty lists would spin and one that backs off shows its pauses.
    servicio.espera_max_s = 0.5
    mark = servicio.marca()
    first = servicio.pedir_codigo(*ANA)
    s.wait_codigo(first, since=mark)
    session.wait_for(lambda: shown_in_front(session, s.main), 10, "the code in front",
                     watch=s.app)
    # A second request, learnt from a good answer; then every wait answer is bad. (The faults
    # are taken as a wait arrives: set before the page has heard of her, they could spoil the
    # very wait that was to tell it, when one came in between.)
    second = servicio.pedir_codigo(*BEA)
    s.wait_holding(first, second, since=mark)
    servicio.fallar("espera", veces=None, **bad)
    bad_mark = servicio.marca()
    session.stays(lambda: s.app.alive() and s.mapped(), 10, "her code to stay on screen")
    waits = [p for p in servicio.peticiones("/espera") if p.indice >= bad_mark]
    print(f"waits in 10 s of bad answers: {len(waits)}, gaps {gaps(waits)}")
    assert 2 <= len(waits) <= 5, f"{len(waits)} waits in 10 s: {gaps(waits)}"
    assert all(p.tengo == [first, second] for p in waits), "the held list was dropped"
    assert shown_in_front(session, s.main)
    assert len(s.codigo_requests(since=mark)) == 1, "her code is not asked again"


def test_a_code_without_a_pin_is_asked_again_3_s_later(session, servicio, hidden_screen):
    s = hidden_screen
    servicio.ajustar_codigo(**STEADY)
    servicio.fallar("codigo", sin="pin")
    mark = servicio.marca()
    sol = servicio.pedir_codigo(*ANA)
    first = s.wait_codigo(sol, since=mark)
    session.wait_for(lambda: first.estado == 200, 10, "the answer without a PIN", watch=s.app)
    session.stays(lambda: not s.mapped(), RETRY_S - 0.5, "no code shown for an answer without a PIN")
    second = session.wait_for(lambda: s.codigo_requests(sol, first.indice + 1), 5,
                              "the code asked again", watch=s.app)[0]
    waited = second.t_mono - first.t_respuesta
    print(f"code asked again {waited:.3f} s after the answer without a PIN")
    assert RETRY_S - 0.05 <= waited <= RETRY_S * SPREAD + 0.5, f"asked again after {waited:.3f} s"
    session.wait_for(lambda: shown_in_front(session, s.main), 10, "the real code in front",
                     watch=s.app)


def test_a_code_whose_time_is_up_leaves_the_screen_while_the_next_fails(session, servicio,
                                                                        hidden_screen):
    # A 7 s code, then every code call refused: within a second of its time her PIN is gone,
    # her name stays with the next code on its way and the failure named; the next code shows as
    # soon as the service gives it.
    s = hidden_screen
    servicio.ajustar_codigo(**{**STEADY, "cambia_en_ms": 7000})
    mark = servicio.marca()
    sol = servicio.pedir_codigo(*ANA)
    first = s.wait_codigo(sol, since=mark)
    session.wait_for(lambda: first.estado == 200, 10, "the first code", watch=s.app)
    servicio.fallar("codigo", 503, error="Mantenimiento", veces=None)
    time_up = first.t_respuesta + 7.0
    session.wait_for(lambda: shown_in_front(session, s.main), 10, "the code in front", watch=s.app)
    shot = settled_screenshot(session, s.main, "code-up")
    print(f"{shot}: expect {ANA[0]}'s PIN {STEADY_PIN}")
    gone = session.wait_for(lambda: "vencido sin el siguiente" in s.app.stderr() and time.monotonic(),
                            15, "the PIN to leave", watch=s.app, interval=0.05)
    print(f"PIN left {gone - time_up:.3f} s after its time was up")
    # Never before its time (the page's grace of 0.7 s counts from the answer reaching it, which
    # is after the service sent it). How soon after is the page's own timer, held to 0.7 s in
    # tests/page/red.test.js; here a loaded machine may deliver the answer and the log line
    # seconds late, so the bound only catches a PIN that stays up for a code period or more.
    assert 0.6 <= gone - time_up <= 5.0, f"the PIN left {gone - time_up:.3f} s after its time"
    wait_texts(session, s.main, "Código nuevo en camino", "Sin conexión. Reintentando",
               "Vantel no responde ahora mismo", "Ana López", timeout=10, watch=s.app)
    shot = settled_screenshot(session, s.main, "code-late")
    print(f"{shot}: expect {ANA[0]}, no PIN, 'Código nuevo en camino…', 'Sin conexión. Reintentando…'"
          " and 'Vantel no responde ahora mismo.'")
    assert shown_in_front(session, s.main)

    servicio.quitar_fallos("codigo")
    servicio.ajustar_codigo(**STEADY)
    back = servicio.marca()
    nxt = session.wait_for(lambda: [p for p in s.codigo_requests(sol, back) if p.estado == 200], 10,
                           "the next code", watch=s.app)[0]
    session.wait_for(lambda: "solicitud " + sol + " renovada" in s.app.stderr(), 5,
                     "the next code shown", watch=s.app)
    shot = settled_screenshot(session, s.main, "code-back")
    print(f"{shot}: expect {ANA[0]}'s PIN {STEADY_PIN} again, {nxt.t_mono - gone:.1f} s later")


def test_linked_view_counts_two_waiting_while_codes_fail(session, servicio):
    # Started shown (no --oculto) with two requests whose codes the service refuses: code mode
    # never starts, and the linked view counts who waits.
    servicio.fallar("codigo", 500, error="Mantenimiento", veces=None)
    first = servicio.pedir_codigo(*ANA)
    servicio.pedir_codigo(*BEA)
    s = start_screen(session, servicio)
    session.wait_for(lambda: s.mapped(), 30, "main to show at start", watch=s.app)
    tries = session.wait_for(lambda: len(s.codigo_requests()) >= 3 and s.codigo_requests(), 15,
                             "three tries of the first code", watch=s.app)
    assert {p.consulta["solicitud"] for p in tries} == {first}
    seen = gaps(tries[:3])
    print(f"retry gaps {seen}")
    assert all(RETRY_S - TOLERANCE_S <= g <= RETRY_S * SPREAD + LATE_S for g in seen), f"retry gaps {seen}"
    assert not s.above(), "code mode without a code"
    shot = settled_screenshot(session, s.main, "linked-two-waiting")
    print(f"{shot}: expect the linked view with 2 waiting")

    # the service mends: the next try brings the code to the front
    servicio.quitar_fallos("codigo")
    session.wait_for(lambda: shown_in_front(session, s.main), RETRY_S + 10,
                     "the first code in front once the service answers", watch=s.app)
