"""Pairing through the real window: the code typed like a person, what the service receives, the
token file, the first linked calls, and the error line when the service refuses the code."""

import json

import pytest

from harness import scaled
from harness.pantalla import (PAIRING_HEADING, file_mode, normalise, start_unpaired, type_code,
                              wait_texts)

NAMES = {"org": "Panadería Olmo", "local": "Horno Sur", "pantalla": "Caja 2"}


def answered(servicio, ruta, mark, timeout=20, pred=lambda p: True):
    """The first request to `ruta` after `mark` that the service has answered."""
    return servicio.esperar_peticion(
        lambda p: p.ruta == ruta and p.estado is not None and pred(p), timeout=scaled(timeout),
        desde=mark)


def test_pairing_stores_the_token_and_starts_the_linked_calls(session, servicio):
    servicio.espera_max_s = 1  # held waits come back every second: the re-send is measurable
    servicio.fijar_nombres(**NAMES)
    servicio.nuevo_codigo_enlace("ABCD-1234")
    app, main = start_unpaired(session)

    mark = servicio.marca()
    type_code(session, main, "abcd1234")
    pairing = answered(servicio, "/enlazar", mark)
    assert pairing.metodo == "POST"
    assert pairing.cuerpo == b'{"codigo_enlace":"ABCD-1234"}'
    assert "authorization" not in pairing.cabeceras
    assert pairing.cabeceras.get("x-vantel-pantalla") == "0.1.0"
    assert pairing.cabeceras.get("content-type") == "application/json"
    assert pairing.estado == 200
    [token] = servicio.tokens()

    session.wait_for(lambda: session.token_path.exists(), 15, "the token file", watch=app)
    session.wait_for(lambda: session.token_path.read_text() == token, 5,
                     "the issued token, whole and trimmed, in the token file")
    assert file_mode(session.token_path) == 0o600

    beat = answered(servicio, "/latido", mark)
    assert beat.metodo == "POST" and beat.cuerpo == b"{}"
    assert beat.cabeceras.get("authorization") == f"Bearer {token}"
    assert beat.cabeceras.get("content-type") == "application/json"
    assert beat.cabeceras.get("x-vantel-pantalla") == "0.1.0"

    # The linked view replaces the form, with the names of the pairing answer.
    wait_texts(session, main, NAMES["local"], f"{NAMES['org']} · {NAMES['pantalla']}",
               "Conectado a Vantel", "Desenlazar", absent=(PAIRING_HEADING,), watch=app)
    session.screenshot("linked-view")

    # Each wait answer is followed at once by the next wait.
    servicio.esperar(lambda: sum(p.estado == 200 for p in servicio.peticiones("/espera")) >= 3,
                     scaled(15))
    waits = [p for p in servicio.peticiones("/espera") if p.indice >= mark]
    answered_waits = [p for p in waits if p.estado == 200]
    assert len(answered_waits) >= 3, [(p.ruta_cruda, p.estado) for p in waits]
    for w in waits:
        assert w.metodo == "GET" and w.cuerpo == b""
        assert w.ruta_cruda == "/api/fichaje/pantalla/espera?tengo="
        assert w.cabeceras.get("authorization") == f"Bearer {token}"
        assert "content-type" not in w.cabeceras
    for prev, nxt in zip(waits, waits[1:]):
        if prev.t_respuesta is None:
            continue
        gap = nxt.t_mono - prev.t_respuesta
        assert gap < scaled(1.0), f"the next wait came {gap:.2f} s after the answer"

    # Two employees ask for a code: the next wait names both ids, joined by an encoded comma.
    later = servicio.marca()
    first = servicio.pedir_codigo("Ana López", "#e0457b")
    second = servicio.pedir_codigo("Luis Pérez", "#2f9e74")
    holding = answered(servicio, "/espera", later, pred=lambda p: p.tengo == [first, second])
    assert holding.ruta_cruda == f"/api/fichaje/pantalla/espera?tengo={first}%2C{second}"
    assert holding.cabeceras.get("authorization") == f"Bearer {token}"
    assert app.alive()


# id: (how the service is set up before the submission, status, message on the error line)
REFUSALS = {
    "unknown-code": (lambda s: None, 404,
                     "Ese código no existe. Revisa las letras y los números."),
    "expired-code": (lambda s: s.nuevo_codigo_enlace("ABCD-1234", valido_s=-1), 410,
                     "Ese código ha caducado. Pide uno nuevo en Vantel Pro."),
    "refused-401": (lambda s: s.fallar("enlazar", 401, error="Este local no admite más pantallas"),
                    401, "Este local no admite más pantallas"),
    "refused-without-text": (lambda s: s.fallar("enlazar", 500), 500, "Error 500"),
    "connection-cut": (lambda s: s.fallar("enlazar", cortar=True), None,
                       "No hay conexión con Vantel. Revisa internet"),
}


@pytest.mark.parametrize("setup,status,message", REFUSALS.values(), ids=REFUSALS.keys())
def test_refused_code_shows_the_service_error_and_stores_nothing(session, servicio, setup, status,
                                                                  message):
    setup(servicio)
    app, main = start_unpaired(session)

    mark = servicio.marca()
    type_code(session, main, "abcd1234")
    if status is None:  # cut without an answer
        refused = servicio.esperar_peticion("/enlazar", timeout=scaled(20), desde=mark)
    else:
        refused = answered(servicio, "/enlazar", mark)
        assert refused.estado == status
    assert refused.json == {"codigo_enlace": "ABCD-1234"}

    # The message under the code field, which keeps the typed code. (The button's white text on
    # its filled background is beyond the OCR; the second try below shows it enabled again.)
    seen = wait_texts(session, main, PAIRING_HEADING, message, "ABCD-1234", watch=app)
    box_field = seen.find("ABCD-1234")
    box_error = seen.find(*message.split()[:2])
    box_steps = seen.find("En", "Vantel", "Pro,", "entra")
    assert box_field and box_error and box_steps, seen.text
    assert box_field[1] < box_error[1] < box_steps[1], "the error line sits under the field"
    session.screenshot("refused")
    assert not session.token_path.exists()
    assert not servicio.tokens()
    assert not servicio.peticiones("/latido") and not servicio.peticiones("/espera")

    # The form is ready again (a disabled submit button would swallow the Enter): the same code,
    # once the service knows it, pairs at the next Enter.
    servicio.nuevo_codigo_enlace("ABCD-1234")
    mark = servicio.marca()
    session.key(main, "Return")
    assert answered(servicio, "/enlazar", mark).estado == 200
    [token] = servicio.tokens()
    session.wait_for(lambda: session.token_path.exists() and session.token_path.read_text() == token,
                     15, "the token file after the second try", watch=app)
    wait_texts(session, main, "Conectado a Vantel", absent=(normalise(message),), watch=app)


def test_code_typed_with_noise_is_formatted_before_sending(session, servicio):
    """Letters typed in lower case, stray characters and digits past the fourth are dropped while
    typing; the service gets the code in its one form."""
    servicio.nuevo_codigo_enlace("WXYZ-0427")
    app, main = start_unpaired(session)
    mark = servicio.marca()
    type_code(session, main, "wx-yz 0/42 7 99")
    sent = answered(servicio, "/enlazar", mark)
    assert json.loads(sent.cuerpo) == {"codigo_enlace": "WXYZ-0427"}
    assert sent.estado == 200


def test_a_pairing_answer_without_a_token_stores_nothing_and_takes_the_next_code(session,
                                                                                servicio):
    servicio.nuevo_codigo_enlace("ABCD-1234")
    servicio.fallar("enlazar", sin="token")  # the service spends the code, the token is lost
    app, main = start_unpaired(session)

    mark = servicio.marca()
    type_code(session, main, "abcd1234")
    assert answered(servicio, "/enlazar", mark).estado == 200
    wait_texts(session, main, PAIRING_HEADING, "Vantel no ha terminado el enlace. Prueba otra vez",
               watch=app)
    assert not session.token_path.exists()
    assert not servicio.peticiones("/latido") and not servicio.peticiones("/espera")

    # The form is ready for a new code.
    servicio.nuevo_codigo_enlace("WXYZ-5678")
    lost = set(servicio.tokens())
    mark = servicio.marca()
    type_code(session, main, "wxyz5678")
    sent = answered(servicio, "/enlazar", mark)
    assert sent.json == {"codigo_enlace": "WXYZ-5678"} and sent.estado == 200
    [token] = set(servicio.tokens()) - lost
    session.wait_for(lambda: session.token_path.exists() and session.token_path.read_text() == token,
                     15, "the new token in the token file", watch=app)
    wait_texts(session, main, "Conectado a Vantel", watch=app)
