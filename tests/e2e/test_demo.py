"""The demo's commands that act for the person when the screen runs on a virtual display
(scripts/demo_orden.sh, which the demo's service terminal runs): `enlazar` pairs the screen with
the pending code, `abrir` brings back a hidden main window, `ver` saves the screen."""

from __future__ import annotations

import subprocess
from pathlib import Path

from harness import scaled
from harness.pantalla import MAIN_TITLE, start_unpaired, wait_texts

SCRIPT = Path(__file__).resolve().parents[2] / "scripts" / "demo_orden.sh"


def orden(session, binary, name: str, code: str = "") -> str:
    """Runs one demo command in the session's environment, as the service's terminal does."""
    env = dict(session.env, VANTEL_CODIGO_ENLACE=code)
    p = subprocess.run(["bash", str(SCRIPT), str(binary), str(session.tmp / "capturas"), name],
                       env=env, capture_output=True, text=True, timeout=scaled(60))
    assert p.returncode == 0, p.stderr
    return p.stdout


def test_enlazar_abrir_and_ver_act_on_the_screen(session, servicio, binary):
    app, main = start_unpaired(session)

    # ver: a screenshot of the whole display, and its path
    out = orden(session, binary, "ver")
    shot = Path(out.split("Captura: ", 1)[1].strip())
    size = subprocess.run(["identify", "-format", "%wx%h", str(shot)], capture_output=True,
                          text=True, timeout=30).stdout
    assert size == "1280x800", out

    # enlazar, with the window hidden first: it is shown and the code typed into the form
    session.close_window(main)
    session.wait_for(lambda: not session.is_mapped(main), 10, "main to hide", watch=app)
    code = servicio.nuevo_codigo_enlace()
    mark = servicio.marca()
    assert code in orden(session, binary, "enlazar", code)
    req = servicio.esperar_peticion(lambda p: p.ruta == "/enlazar" and p.estado is not None,
                                    timeout=scaled(20), desde=mark)
    assert req.estado == 200 and req.json == {"codigo_enlace": code}
    session.wait_for(lambda: session.token_path.is_file(), 10, "the token file", watch=app)

    # enlazar with no pending code says so and types nothing
    mark = servicio.marca()
    assert "No hay código de enlace pendiente" in orden(session, binary, "enlazar", "")

    # abrir: a hidden main window comes back, as with the tray's "Abrir"
    session.close_window(main)
    session.wait_for(lambda: not session.is_mapped(main), 10, "main to hide", watch=app)
    assert "abierta" in orden(session, binary, "abrir")
    assert session.is_mapped(main)
    wait_texts(session, main, "Desenlazar", watch=app)
    assert app.alive() and session.find_windows(MAIN_TITLE) == [main]
    assert [p for p in servicio.peticiones("/enlazar") if p.indice >= mark] == []

    # with the screen ended, abrir says so instead of starting a screen of its own
    app.stop()
    assert "no está en marcha" in orden(session, binary, "abrir")
    assert session.find_windows(MAIN_TITLE) == []
