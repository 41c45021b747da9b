"""The program's log as support reads it: a paired screen started hidden serves one clock-in,
and its standard error (where GLib writes when there is no journal) tells the story, debug
included, without the token, the PIN or the employee's name."""

from __future__ import annotations

import pytest

from window_driver import MAIN_TITLE

PIN = "072519"
NAME = ("Ana López", "#e0457b")


def test_the_log_tells_a_clock_in_without_secrets(session, servicio):
    token = servicio.emitir_token()
    session.write_token(token)
    servicio.ajustar_codigo(pin=PIN, ventana=1, cambia_en_ms=30000)
    servicio.fallar("latido", 503)  # the first heartbeat fails: one HTTP line
    app = session.start_app("--oculto", env_extra={"G_MESSAGES_DEBUG": "vantel-pantalla"})
    main = session.window(MAIN_TITLE, timeout=30, watch=app)

    def logged(text, timeout=20):
        session.wait_for(lambda: text in app.stderr(), timeout, f"{text!r} in the log", watch=app)

    session.wait_for(lambda: any(p.token == token for p in servicio.peticiones("/espera")), 30,
                     "the page's first wait", watch=app)
    sol = servicio.pedir_codigo(*NAME)
    logged(f"page main: solicitud {sol} mostrada")
    logged("mostrar_popup: main shown above")
    session.wait_for(lambda: session.is_mapped(main), 10, "the code on screen", watch=app)
    servicio.fichar(sol)
    logged(f"page main: solicitud {sol} fichada")
    logged("ocultar_popup: main hidden")

    log = app.stderr()
    for line in ("start: Vantel Fichaje Pantalla 0.1.0, build 0.1.0, hidden (--oculto)",
                 "page main: página iniciada: enlazada",
                 "page main: conectada",
                 "POST /api/fichaje/pantalla/latido answered 503 after "):
        assert line in log, f"{line!r} not in:\n{log}"
    for secret in (token, PIN, "Ana", "López"):
        assert secret not in log, f"{secret!r} in the log:\n{log}"


@pytest.mark.parametrize("env_extra,env_remove", [
    pytest.param({}, ("LANG", "LC_ALL", "LC_CTYPE"), id="no LANG (su -)"),
    pytest.param({"LC_ALL": "POSIX"}, (), id="LC_ALL=POSIX"),
])
def test_the_log_is_utf8_in_a_locale_that_is_not(session, env_extra, env_remove):
    # a locale without UTF-8: the accents reach standard error as UTF-8, never as "?"
    app = session.start_app(env_extra=env_extra, env_remove=env_remove)
    session.wait_for(lambda: b"page main: p" in app.stderr_path.read_bytes(), 30,
                     "the page's first line", watch=app)
    raw = app.stderr_path.read_bytes()
    assert "página iniciada: sin enlazar".encode() in raw, raw.decode(errors="replace")
    assert b"p?gina" not in raw
    raw.decode("utf-8")  # the whole log, not only that line
