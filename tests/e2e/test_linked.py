"""A paired screen against the service: unlinked by the service (401), hidden and online after a
restart with --oculto, and unlinked by the user through the two-press button."""

import pytest

from harness import scaled
from harness.pantalla import (MAIN_TITLE, PAIRING_HEADING, pair, press_and_grab, press_point,
                              read_image, read_window, start_unpaired, wait_texts)

NAMES = {"org": "Ferretería Robles", "local": "Robles Norte", "pantalla": "Entrada"}
TOKEN_GONE_MSG = "Este ordenador ya no está enlazado. Pide un código nuevo en Vantel Pro."


def answered(servicio, ruta, mark, timeout=20, pred=lambda p: True):
    return servicio.esperar_peticion(
        lambda p: p.ruta == ruta and p.estado is not None and pred(p), timeout=scaled(timeout),
        desde=mark)


def start_hidden_with_token(session, servicio, token):
    """Starts with --oculto and a stored token; returns (app, main, MapWatch of main) once the
    heartbeat and the wait of that token have reached the service."""
    session.write_token(token)
    mark = servicio.marca()
    app = session.start_app("--oculto")
    main = session.window(MAIN_TITLE, timeout=30, watch=app)
    watch = session.map_watch(main)
    with_token = lambda p: p.token == token  # noqa: E731
    answered(servicio, "/latido", mark, 30, with_token)
    servicio.esperar_peticion(lambda p: p.ruta == "/espera" and with_token(p), timeout=scaled(30),
                              desde=mark)
    return app, main, watch


# id: (how the token is refused, the message the pairing view shows)
REVOKED = {
    "wait": (lambda s, token: s.revocar(token), TOKEN_GONE_MSG),
    "heartbeat": (None, "Pantalla retirada por la dueña"),
}


@pytest.mark.parametrize("refuse,message", REVOKED.values(), ids=REVOKED.keys())
def test_401_unlinks_deletes_the_token_and_shows_main(session, servicio, refuse, message):
    token = servicio.emitir_token()
    if refuse is None:
        # The first heartbeat is refused; the wait stays held meanwhile.
        servicio.fallar("latido", 401, error=message)
        session.write_token(token)
        mark = servicio.marca()
        app = session.start_app("--oculto")
        main = session.window(MAIN_TITLE, timeout=30, watch=app)
        assert answered(servicio, "/latido", mark, 30).estado == 401
    else:
        app, main, watch = start_hidden_with_token(session, servicio, token)
        assert not session.is_mapped(main) and not watch.ever_mapped(), watch.events()
        assert session.token_path.exists()
        mark = servicio.marca()
        refuse(servicio, token)
        # The held wait answers 401 at once.
        assert answered(servicio, "/espera", 0, 10,
                        lambda p: p.token == token and p.estado == 401).estado == 401

    session.wait_for(lambda: not session.token_path.exists(), 15, "the token file to be deleted",
                     watch=app)
    session.wait_for(lambda: session.is_mapped(main), 15, "the main window to be shown", watch=app)
    wait_texts(session, main, PAIRING_HEADING, message, watch=app)
    session.screenshot("unlinked-by-service")
    # Forced unlinking tells the service nothing, and the loops have ended.
    assert not servicio.peticiones("/desenlazar")
    after = servicio.marca()
    session.stays(lambda: not [p for p in servicio.peticiones()[after:]
                               if p.ruta in ("/espera", "/latido")],
                  3, "no further wait or heartbeat")
    assert app.alive()


def test_restart_with_oculto_stays_hidden_and_goes_online(session, servicio):
    servicio.fijar_nombres(**NAMES)
    app, main = start_unpaired(session)
    token = pair(session, app, main, servicio)
    answered(servicio, "/latido", 0, 20, lambda p: p.token == token)
    app.stop()
    assert not app.alive()

    servicio.espera_max_s = 1
    mark = servicio.marca()
    app2 = session.start_app("--oculto")
    main2 = session.window(MAIN_TITLE, timeout=30, watch=app2)
    watch = session.map_watch(main2)
    beat = answered(servicio, "/latido", mark, 30)
    assert beat.token == token and beat.estado == 200
    waits = lambda: [p for p in servicio.peticiones("/espera")[mark:] if p.estado == 200]  # noqa: E731
    session.wait_for(lambda: len(waits()) >= 2, 15, "two answered waits", watch=app2)
    assert all(p.token == token for p in waits())
    session.stays(lambda: app2.alive() and not session.is_mapped(main2), 2,
                  "the program running and online with main hidden")
    assert not watch.ever_mapped(), watch.events()
    assert session.token_path.read_text() == token


def test_user_unlinks_with_two_presses(session, servicio):
    servicio.fijar_nombres(**NAMES)
    token = servicio.emitir_token()
    session.write_token(token)
    app = session.start_app()
    main = session.window(MAIN_TITLE, timeout=30, watch=app)
    session.wait_for(lambda: session.is_mapped(main), 30, "the main window to show", watch=app)
    # Names from the heartbeat answer (none were stored before).
    seen = wait_texts(session, main, NAMES["local"], f"{NAMES['org']} · {NAMES['pantalla']}",
                      "Conectado a Vantel", "Desenlazar", watch=app)
    session.screenshot("linked-view")

    # One press arms the button and tells the service nothing; 4 s later it disarms. The armed
    # button is grabbed as soon as it changes and read afterwards: reading takes seconds on a
    # busy machine, the armed state lasts four.
    armed = press_and_grab(session, main, press_point(seen, "Desenlazar"), watch=app)
    assert read_image(session, armed).has("¿Seguro? Pulsa otra vez")
    session.screenshot("armed")
    wait_texts(session, main, "Desenlazar", absent=("Pulsa otra vez",), timeout=10, watch=app)
    assert not servicio.peticiones("/desenlazar")
    assert session.token_path.read_text() == token

    # Two presses unlink: the second as soon as the button has changed (it widens to the left,
    # so the same point is on it). Should the second press come too late on a busy machine, the
    # button has disarmed and is pressed twice again, as a person would.
    mark = servicio.marca()

    def press_twice():
        reading = read_window(session, main)
        if not reading.find("Desenlazar"):
            return None
        point = press_point(reading, "Desenlazar")
        try:
            press_and_grab(session, main, point, watch=app)
        except AssertionError:
            return None  # the press did not land; read the window again
        session.click(main, *point)
        try:
            return servicio.esperar_peticion("/desenlazar", timeout=scaled(3), desde=mark)
        except TimeoutError:
            return None

    session.wait_for(press_twice, 30, "the unlink call after two presses", interval=0.1, watch=app)
    unlink = answered(servicio, "/desenlazar", mark, 10)
    assert unlink.metodo == "POST" and unlink.cuerpo == b"{}"
    assert unlink.cabeceras.get("authorization") == f"Bearer {token}"
    assert unlink.cabeceras.get("content-type") == "application/json"
    assert unlink.cabeceras.get("x-vantel-pantalla") == "0.1.0"
    assert unlink.estado == 200 and token not in servicio.tokens()
    session.wait_for(lambda: not session.token_path.exists(), 10, "the token file to be deleted",
                     watch=app)
    reading = wait_texts(session, main, PAIRING_HEADING, absent=(NAMES["local"],), watch=app)
    assert not reading.has("enlazado"), f"an unlinking by the user shows no reason:\n{reading.text}"
    assert session.is_mapped(main) and app.alive()


def test_failed_waits_show_disconnected_back_off_and_recover(session, servicio):
    servicio.espera_max_s = 1
    servicio.fallar("latido", 500, veces=1)
    servicio.fallar("espera", 500, error="Mantenimiento", veces=2)
    token = servicio.emitir_token()
    session.write_token(token)
    app = session.start_app()
    main = session.window(MAIN_TITLE, timeout=30, watch=app)
    session.wait_for(lambda: session.is_mapped(main), 30, "the main window to show", watch=app)

    wait_texts(session, main, "Sin conexión. Reintentando…", timeout=10, watch=app)
    session.screenshot("disconnected")
    ok = answered(servicio, "/espera", 0, 30, lambda p: p.estado == 200)
    waits = servicio.peticiones("/espera")[:3]
    assert [p.estado for p in waits] == [500, 500, 200], [p.estado for p in waits]
    assert waits[2] is ok
    # Back-off after the first and the second failure in a row: 2 s, then 4 s, each drawn up to
    # 1.25 times longer.
    for (prev, nxt), pause in zip(zip(waits, waits[1:]), (2.0, 4.0)):
        gap = nxt.t_mono - prev.t_respuesta
        assert pause - 0.1 <= gap <= pause * 1.25 + scaled(1.5), f"waited {gap:.2f} s, not {pause}-{pause * 1.25} s"
    wait_texts(session, main, "Conectado a Vantel", timeout=10, watch=app)
    # Refusals other than 401 never unlink.
    assert session.token_path.read_text() == token
    assert not servicio.peticiones("/desenlazar")
