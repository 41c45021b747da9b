"""On a Wayland session where GTK cannot reach an X server (no XWayland, no X authority) the
program runs as a native Wayland window, where nothing can keep a code in front: it says so
once on standard error and keeps running, and prints nothing else amiss (the session's teardown
holds it to the clean-output rule, its exit by SIGTERM included). Paired, it serves a clock-in
there as anywhere (the code shown, the clock-in confirmed, the window hidden) and leaves through
the tray's "Salir" with status 0. Nothing keeps a window above or moves it there, so these tests
read what the service receives and what the program logs, never the window's state.

The compositor is weston nested in the session's X server: the program gets no DISPLAY, only the
Wayland socket, and weston gives it a seat (keyboard and pointer) as every desktop does; weston's
headless backend has none, and GTK and WebKit then complain about the missing seat."""

from __future__ import annotations

import shutil

import pytest

WARNING = ("vantel-fichaje-pc: running as a native Wayland window: the code cannot be kept in "
           "front of other windows")
SOCKET = "wayland-e2e"
NAME = ("Ana López", "#e0457b")

needs_weston = pytest.mark.skipif(not shutil.which("weston"), reason="weston is not installed")


def start_on_wayland(session, *args, env_extra=None):
    """The program started as a native Wayland client of a weston nested in the session's X
    server: it gets the Wayland socket and no DISPLAY."""
    weston = session.start(["weston", "--backend=x11-backend.so", f"--socket={SOCKET}",
                            "--idle-time=0", "--no-config"], name="weston")
    session.wait_for(lambda: (session.runtime_dir / SOCKET).exists(), 20,
                     "the Wayland compositor's socket", watch=weston)
    return session.start_app(*args, env_extra={"WAYLAND_DISPLAY": SOCKET, **(env_extra or {})},
                             env_remove=("DISPLAY", "GDK_BACKEND"))


@needs_weston
def test_a_native_wayland_session_is_said_out_loud(session):
    app = start_on_wayland(session)
    session.wait_for(lambda: WARNING in app.stderr(), 20, "the native Wayland warning",
                     watch=app)
    # It keeps running: the page loads and the screen stays usable as far as Wayland allows.
    session.stays(lambda: app.alive(), 3, "the program keeps running")
    assert app.stderr().count(WARNING) == 1


@needs_weston
def test_a_clock_in_and_salir_on_native_wayland(session, servicio, tray_watcher):
    token = servicio.emitir_token()
    session.write_token(token)
    servicio.ajustar_codigo(pin="072519", ventana=1, cambia_en_ms=30000)
    app = start_on_wayland(session, "--oculto", env_extra={"G_MESSAGES_DEBUG": "vantel-pantalla"})
    item = tray_watcher.wait_item(30, watch=app)

    def logged(text, timeout=20):
        session.wait_for(lambda: text in app.stderr(), timeout, f"{text!r} in the log", watch=app)

    session.wait_for(lambda: any(p.token == token for p in servicio.peticiones("/espera")), 30,
                     "the page's first wait", watch=app)
    sol = servicio.pedir_codigo(*NAME)
    session.wait_for(lambda: any(p.estado == 200 and p.token == token
                                 and p.consulta.get("solicitud") == str(sol)
                                 for p in servicio.peticiones("/codigo")), 20,
                     "the code asked for and given", watch=app)
    logged(f"page main: solicitud {sol} mostrada")
    logged("mostrar_popup: main shown")
    servicio.fichar(sol)
    logged(f"page main: solicitud {sol} fichada")
    logged("ocultar_popup: main hidden")

    item.click("Salir")
    assert app.wait_exit(15) == 0
    assert "exit: Salir chosen in the tray, status 0" in app.stderr()
    assert app.stderr().count(WARNING) == 1
