"""On a Wayland session where GTK cannot reach an X server (no XWayland, no X authority) the
program runs as a native Wayland window, where nothing can keep a code in front: it says so
once on standard error and keeps running, and prints nothing else amiss (the session's teardown
holds it to the clean-output rule, its exit by SIGTERM included).

The compositor is weston nested in the session's X server: the program gets no DISPLAY, only the
Wayland socket, and weston gives it a seat (keyboard and pointer) as every desktop does; weston's
headless backend has none, and GTK and WebKit then complain about the missing seat."""

from __future__ import annotations

import shutil

import pytest

WARNING = ("vantel-fichaje-pc: running as a native Wayland window: the code cannot be kept in "
           "front of other windows")


@pytest.mark.skipif(not shutil.which("weston"), reason="weston is not installed")
def test_a_native_wayland_session_is_said_out_loud(session):
    socket = "wayland-e2e"
    weston = session.start(["weston", "--backend=x11-backend.so", f"--socket={socket}",
                            "--idle-time=0", "--no-config"], name="weston")
    session.wait_for(lambda: (session.runtime_dir / socket).exists(), 20,
                     "the Wayland compositor's socket", watch=weston)
    app = session.start_app(env_extra={"WAYLAND_DISPLAY": socket},
                            env_remove=("DISPLAY", "GDK_BACKEND"))
    session.wait_for(lambda: WARNING in app.stderr(), 20, "the native Wayland warning",
                     watch=app)
    # It keeps running: the page loads and the screen stays usable as far as Wayland allows.
    session.stays(lambda: app.alive(), 3, "the program keeps running")
    assert app.stderr().count(WARNING) == 1
