"""The harness tests itself against small stand-in programs, so a broken fixture shows up here
and not as a mysterious failure of a program test."""

import os
import stat
import sys
import time
from pathlib import Path

import pytest

from harness import SCREEN, Session, stays, wait_for

SUPPORT = Path(__file__).resolve().parent / "support"
DEMO = SUPPORT / "demo_window.py"
MAIN_TITLE = "Vantel Fichaje · Pantalla"
HIDDEN_TITLE = "Código para fichar"


def start_demo(session, *args):
    app = session.start_python(DEMO, *args)
    session.wait_for(lambda: "started" in app.stdout(), 20, "the demo window to start", watch=app)
    return app


def test_session_is_isolated(session):
    env_dump = session.start(["env", "-0"])
    assert env_dump.wait_exit(10) == 0
    env = dict(kv.split("=", 1) for kv in env_dump.stdout().split("\0") if "=" in kv)
    root = str(session.root)
    for name in ("HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR",
                 "TMPDIR"):
        assert env[name].startswith(root + "/"), name
        assert Path(env[name]).is_dir(), name
    assert stat.S_IMODE(os.stat(env["XDG_RUNTIME_DIR"]).st_mode) == 0o700
    assert env["NO_AT_BRIDGE"] == "1" and env["GDK_BACKEND"] == "x11"
    assert env["AT_SPI_BUS_ADDRESS"] == "unix:path=/nonexistent"
    assert env["WEBKIT_A11Y_BUS_ADDRESS"] == ""
    assert env["DISPLAY"] == session.display and env["DISPLAY"] != os.environ.get("DISPLAY")
    assert env["DBUS_SESSION_BUS_ADDRESS"] == session.bus_address
    assert "WAYLAND_DISPLAY" not in env
    # the display, the window manager and the bus answer
    root_info = session.x("xwininfo", "-root").stdout
    assert f"Width: {SCREEN[0]}" in root_info and f"Height: {SCREEN[1]}" in root_info
    assert "Depth: 24" in root_info
    assert session.wm_check_window() is not None
    assert session.workarea() == (0, 0, *SCREEN)
    assert session.name_owner("org.freedesktop.DBus") == "org.freedesktop.DBus"
    assert session.name_owner("org.example.Nobody") is None


def test_readers_on_a_fixed_size_window(session):
    app = start_demo(session, "--title", MAIN_TITLE, "--size", "520x660", "--fixed",
                     "--hidden", HIDDEN_TITLE)
    main = session.window(MAIN_TITLE, watch=app)
    hidden = session.window(HIDDEN_TITLE, watch=app)
    watch = session.map_watch(hidden)
    session.wait_for(lambda: session.is_mapped(main), 10, "the demo window to map", watch=app)
    assert session.wm_state(main) == "Normal"
    assert session.client_size(main) == (520, 660)
    assert session.normal_hints(main)["min"] == session.normal_hints(main)["max"] == (520, 660)
    assert not session.is_resizable(main)
    left, right, top, bottom = session.wait_for(lambda: session.frame_extents(main), 5,
                                                "frame extents")
    assert top > 0
    fx, fy, fw, fh = session.frame_geometry(main)
    assert (fx, fy) == session.frame_position(main)
    session.wait_for(lambda: session.is_centred(main), 5, "the window to be centred")
    session.wait_for(lambda: session.active_window() == main, 10, "the demo window to be active")
    assert session.net_wm_desktop(main) == 0
    assert "_NET_WM_STATE_ABOVE" not in session.net_wm_state(main)
    assert "_NET_WM_ACTION_CLOSE" in session.allowed_actions(main)
    # the realised, never shown window
    assert session.map_state(hidden) == "IsUnMapped" and session.wm_state(hidden) is None
    assert not watch.ever_mapped()
    shot = session.screenshot("demo")
    assert shot.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    shot.unlink()


def test_map_watch_sees_a_map_that_polling_misses(session):
    app = start_demo(session, "--title", "demo", "--hidden", HIDDEN_TITLE,
                     "--flash-hidden-after", "1500")
    hidden = session.window(HIDDEN_TITLE, watch=app)
    watch = session.map_watch(hidden)
    assert not watch.ever_mapped()
    session.wait_for(lambda: "flashed" in app.stdout(), 15, "the hidden window to flash", watch=app)
    session.wait_for(watch.ever_mapped, 5, "xev to report the map")
    session.wait_for(lambda: {"MapNotify", "UnmapNotify"} <= set(watch.events()), 5,
                     "xev to report the map and the unmap")


@pytest.mark.parametrize("hide_on_close", [True, False], ids=["hides", "quits"])
def test_window_manager_close_request(session, hide_on_close):
    app = start_demo(session, "--title", "demo", *(["--hide-on-close"] if hide_on_close else []))
    win = session.window("demo", watch=app)
    session.wait_for(lambda: session.is_mapped(win), 10, "the demo window to map", watch=app)
    session.close_window(win)
    if hide_on_close:
        session.wait_for(lambda: not session.is_mapped(win), 10, "the window to unmap", watch=app)
        assert session.window_exists(win), "a close request must not destroy the window"
        session.stays(app.alive, 0.5, "the demo process running")
    else:
        assert app.wait_exit(10) == 0


def test_typing_reaches_the_focused_field(session):
    app = start_demo(session, "--title", "demo")
    win = session.window("demo", watch=app)
    session.wait_for(lambda: session.is_mapped(win), 10, "the demo window to map", watch=app)
    session.type_text(win, "Ñandú ÀÉ ß€ abc-123")
    session.key(win, "Return")
    session.wait_for(lambda: "typed:Ñandú ÀÉ ß€ abc-123" in app.stdout(), 10, "the typed text",
                     watch=app)


def test_tray_watcher_stand_in(session, tray_watcher):
    assert session.name_owner("org.kde.StatusNotifierWatcher")
    item_app = session.start_python(SUPPORT / "fake_sni_item.py")
    item = tray_watcher.wait_item(watch=item_app)
    assert item.registration.sender == item.service == session.name_owner(item.service)
    assert item.path == "/org/test/Item"
    assert (item.id, item.title, item.status) == ("bandeja", "Demo", "Active")
    labels = [(n.label, n.visible) for n in item.menu_items()]
    assert labels == [("Abrir", True), ("Salir", True), ("Oculto", False)]
    assert item.find_menu_item("Abrir").id == 7
    assert item.find_menu_item("Nada") is None
    with pytest.raises(AssertionError, match="not visible"):
        item.click("Oculto")
    item.click("Salir")
    session.wait_for(lambda: "clicked:Salir" in item_app.stdout(), 10, "the click to arrive")
    assert "clicked:Oculto" not in item_app.stdout()
    assert len(tray_watcher.registrations()) == 1


def test_waiting_helpers_fail_clearly(session):
    with pytest.raises(AssertionError, match=r"timed out after .* waiting for the moon"):
        wait_for(lambda: False, 0.2, "the moon")
    with pytest.raises(AssertionError, match="the sun stopped holding"):
        stays(lambda: False, 1, "the sun")
    quitter = session.start(["sh", "-c", "echo bye >&2; exit 3"])
    started = time.monotonic()
    with pytest.raises(AssertionError, match=r"(?s)ended with status 3.*bye"):
        session.wait_for(lambda: False, 30, "something", watch=quitter)
    assert time.monotonic() - started < 10
    # a watched daemon that never gets ready: its words so far are in the failure
    stuck = session.start(["sh", "-c", "echo cannot reach the bus >&2; exec sleep 60"])
    session.wait_for(lambda: "cannot" in stuck.stderr(), 10, "the daemon to complain")
    with pytest.raises(AssertionError, match=r"(?s)timed out .* waiting for it to be ready .*"
                                             r"sh still runs; .*cannot reach the bus"):
        session.wait_for(lambda: False, 0.3, "it to be ready", watch=stuck)


def test_close_ends_every_process_it_started(tmp_path):
    s = Session(tmp_path / "s", tmp_path / "artifacts").open()
    try:
        # one child leaves its process group; the environment marker still finds it
        s.start(["sh", "-c", "setsid sleep 300 & exec sleep 300"])
        s.start_python(DEMO, "--title", "demo")
        s.window("demo")
        wait_for(lambda: len(s.marked_pids()) >= 6, 10, "all processes to be up")
        socket = Path(f"/tmp/.X11-unix/X{s.display[1:]}")
        try:
            made = socket.stat()
        except FileNotFoundError:
            made = None  # X servers of tests running alongside share /tmp/.X11-unix
    finally:
        s.close()
    assert s.marked_pids() == []
    # The X server ended cleanly: its socket is gone (a killed one leaves it), unless another X
    # server, of a test running alongside, has taken the display number since and made its own.
    try:
        now = socket.stat()
        assert made is None or (now.st_ino, now.st_ctime_ns) != (made.st_ino, made.st_ctime_ns), \
            f"{socket} left behind"
    except FileNotFoundError:
        pass


def test_vantel_display_picks_the_first_free_display_from_it(tmp_path, monkeypatch):
    # A number far from the ones Xvfb finds by itself (from :0 on); whatever holds it, the
    # session takes the first free one from there.
    first = 700 + os.getpid() % 150
    monkeypatch.setenv("VANTEL_DISPLAY", f":{first}")
    a = Session(tmp_path / "a", tmp_path / "artifacts").open(window_manager=False)
    try:
        taken = int(a.display[1:])
        assert first <= taken < first + 100
        # the next session asked to start at the display the first one holds takes a later one
        monkeypatch.setenv("VANTEL_DISPLAY", str(taken))
        b = Session(tmp_path / "b", tmp_path / "artifacts").open(window_manager=False)
        try:
            assert taken < int(b.display[1:]) < taken + 100
            assert b.x("xdpyinfo").returncode == 0
        finally:
            b.close()
    finally:
        a.close()
    monkeypatch.setenv("VANTEL_DISPLAY", "display-one")
    with pytest.raises(AssertionError, match="VANTEL_DISPLAY must be an X display number"):
        Session(tmp_path / "c", tmp_path / "artifacts").open()


def test_a_helper_daemon_that_fails_to_start_says_why(session):
    # dbus-daemon cannot listen where a folder stands at its socket's path
    (session.runtime_dir / "taken").mkdir()
    with pytest.raises(AssertionError) as failed:
        session.start_bus_daemon("taken")
    message = str(failed.value)
    assert "dbus-daemon (taken) to print its address" in message
    assert "Failed to start message bus" in message, message  # the daemon's own words


def test_a_socket_path_too_long_is_refused_before_starting(tmp_path):
    s = Session(tmp_path / ("deep-" * 20), tmp_path / "artifacts")
    try:
        with pytest.raises(AssertionError, match=r"over the 107 a Unix socket allows: shorten the "
                                                 r"folder the tests run in \(TMPDIR"):
            s.start_bus_daemon("system_bus", "system")
        assert s._services == [], "nothing started"
    finally:
        s.close()
