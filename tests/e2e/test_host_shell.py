"""The host shell as a user and the window manager see it: the two windows, the close rule,
the initial visibility decided by --oculto and the stored token, start without a display, and
the token the page stores through the bridge."""

import json
import signal
import stat
import time

import pytest

from harness.log_lines import START_FAILURE

MAIN_TITLE = "Vantel Fichaje · Pantalla"
POPUP_TITLE = "Código para fichar"
TOKEN = "tok-7f3a9c"
# Every Unicode White_Space class that matters here: ASCII, no-break space, ideographic space.
BLANK = " \n\t\u00a0\u3000 \r\n"


def start_program(session, *args, watch_popup=True):
    """Starts the program; returns (app, main window id, popup window id, popup MapWatch)."""
    app = session.start_app(*args)
    popup = session.window(POPUP_TITLE, timeout=30, watch=app)
    watch = session.map_watch(popup) if watch_popup else None
    main = session.window(MAIN_TITLE, timeout=30, watch=app)
    return app, main, popup, watch


def wait_mapped(session, app, win, what="the main window to be shown"):
    session.wait_for(lambda: session.is_mapped(win), 30, what, watch=app)


def test_main_window_at_start(session):
    app, main, popup, popup_watch = start_program(session)
    wait_mapped(session, app, main)
    assert session.wm_state(main) == "Normal"
    assert session.client_size(main) == (520, 660)
    hints = session.normal_hints(main)
    assert hints.get("min") == hints.get("max") == (520, 660), f"resizable: {hints}"
    actions = session.allowed_actions(main)
    assert {"_NET_WM_ACTION_MINIMIZE", "_NET_WM_ACTION_CLOSE"} <= actions
    assert not actions & {"_NET_WM_ACTION_MAXIMIZE_HORZ", "_NET_WM_ACTION_MAXIMIZE_VERT"}
    assert session.frame_extents(main)[2] > 0, "main has a title bar"
    session.wait_for(lambda: session.is_centred(main), 10, "the main window to be centred")
    session.wait_for(lambda: session.active_window() == main, 10, "the main window to take focus")
    assert "_NET_WM_STATE_ABOVE" not in session.net_wm_state(main)
    # popup is there with its page, and never shown
    assert session.map_state(popup) == "IsUnMapped"
    session.stays(lambda: not popup_watch.ever_mapped(), 1.5, "the popup window never mapped")
    assert popup_watch.events().count("MapNotify") == 0
    assert app.alive()


def test_close_request_hides_main_and_keeps_running(session, tray_watcher):
    app, main, popup, _ = start_program(session)
    wait_mapped(session, app, main)
    item = tray_watcher.wait_item(watch=app)
    session.close_window(main)
    session.wait_for(lambda: not session.is_mapped(main), 10, "the main window to hide", watch=app)
    assert session.window_exists(main), "a close request must not destroy the window"
    session.stays(lambda: app.alive() and not session.is_mapped(main), 2,
                  "the program running with main hidden")
    assert session.window_exists(popup)
    assert item.id  # the tray item still answers
    # the same window comes back from the tray
    item.click("Abrir")
    wait_mapped(session, app, main, "the same main window to come back from the tray")
    assert session.find_window(MAIN_TITLE) == main


# (args, stored token or None, main shown?)
VISIBILITY = {
    "oculto-with-token": (["--oculto"], TOKEN, False),
    "oculto-among-other-args": (["primero", "--oculto", "ultimo"], TOKEN, False),
    "oculto-token-with-line-end": (["--oculto"], TOKEN + "\n", False),
    "no-flag-with-token": ([], TOKEN, True),
    "oculto-without-token": (["--oculto"], None, True),
    "oculto-blank-token": (["--oculto"], BLANK, True),
    "oculto-with-value": (["--oculto=1"], TOKEN, True),
    "single-dash": (["-oculto"], TOKEN, True),
    "capitals": (["--OCULTO"], TOKEN, True),
}


@pytest.mark.parametrize("args,token,shown", VISIBILITY.values(), ids=VISIBILITY.keys())
def test_initial_visibility(session, tray_watcher, args, token, shown):
    if token is not None:
        session.write_token(token)
    app, main, popup, _ = start_program(session, *args, watch_popup=False)
    main_watch = session.map_watch(main)
    # The tray item is created right before the visibility decision.
    tray_watcher.wait_item(timeout=30, watch=app)
    if shown:
        wait_mapped(session, app, main)
    else:
        session.stays(lambda: app.alive() and not session.is_mapped(main), 3,
                      "the program running with main hidden")
        assert not main_watch.ever_mapped(), main_watch.events()
    assert not session.is_mapped(popup)
    if token is not None:
        # reading the token never changes or deletes the file
        assert session.token_path.read_bytes() == token.encode()


@pytest.mark.allow_log_line(*START_FAILURE)
def test_start_without_display_is_retried_a_few_times_then_aborts(session):
    started = time.monotonic()
    app = session.start_app(env_remove=["DISPLAY", "WAYLAND_DISPLAY"])
    rc = app.wait_exit(60)
    took = time.monotonic() - started
    assert rc == -signal.SIGABRT, f"status {rc}; stderr:\n{app.stderr()}"
    err = app.stderr()
    lines = [ln for ln in err.splitlines() if ln.startswith("Failed to initialize gtk backend!: ")]
    # a description follows the message
    assert lines[0].split("Failed to initialize gtk backend!: ", 1)[1].strip()
    # Four starts, with pauses of 1, 2 and 4 s between them: no tight loop.
    assert len(lines) == 4, err
    assert took >= 7, f"four starts within {took:.1f} s"
    assert "trying again in 1000 ms" in err and "trying again in 4000 ms" in err
    assert "failed to start 4 times within a minute; giving up" in err


def test_token_stored_through_the_bridge_is_trimmed_and_private(session, servicio):
    padded = "  tok en-42 \t"
    servicio.fallar("enlazar", 200, cuerpo=json.dumps({
        "token": padded, "org": {"name": "Org"}, "local": {"name": "Local"},
        "pantalla": {"name": "Caja"}}).encode(), veces=None)
    # Later calls carry the untrimmed token; hold them so no 401 unlinks the screen meanwhile.
    for ruta in ("latido", "espera"):
        servicio.fallar(ruta, estancar_s=600, veces=None)
    app, main, _, _ = start_program(session, watch_popup=False)
    wait_mapped(session, app, main)

    def pair():
        # The page focuses the code field once it has painted; keys typed earlier are lost, so
        # clear the field and type again until the pairing call arrives.
        mark = servicio.marca()
        session.key(main, "ctrl+a", "BackSpace")
        session.type_text(main, "abcd1234")
        session.key(main, "Return")
        try:
            return servicio.esperar_peticion("/enlazar", timeout=3, desde=mark)
        except TimeoutError:
            return None

    request = session.wait_for(pair, 60, "the page to send the pairing call", interval=0.5,
                               watch=app)
    assert request.json == {"codigo_enlace": "ABCD-1234"}
    session.wait_for(lambda: session.token_path.exists(), 15, "the token file", watch=app)
    session.wait_for(lambda: session.token_path.read_bytes() == b"tok en-42", 5,
                     "the trimmed token in the file")
    assert stat.S_IMODE(session.token_path.stat().st_mode) == 0o600
