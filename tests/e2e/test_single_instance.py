"""One running instance per session: later launches hand over to it over the session bus."""

from pathlib import Path

import pytest
from gi.repository import GLib

from harness.log_lines import START_FAILURE

MAIN_TITLE = "Vantel Fichaje · Pantalla"
BUS_NAME = "es.vantel.fichaje.pantalla.SingleInstance"
SUPPORT = Path(__file__).resolve().parent / "support"


def start_primary(session, tray_watcher):
    app = session.start_app()
    tray_watcher.wait_item(30, watch=app)
    main = session.window(MAIN_TITLE, watch=app)
    session.wait_for(lambda: session.is_mapped(main), 20, "the main window to show", watch=app)
    return app, main


def hide(session, main, how):
    if how == "closed":
        session.close_window(main)
        session.wait_for(lambda: not session.is_mapped(main), 10, "the main window to hide")
    else:
        session.minimize(main)
        session.wait_for(lambda: session.wm_state(main) == "Iconic", 10,
                         "the main window to be minimised")
    # Another window takes the focus, so the hand-over has to bring it back.
    other = session.start_python(SUPPORT / "demo_window.py", "--title", "otra ventana")
    win = session.window("otra ventana", watch=other)
    session.wait_for(lambda: session.is_mapped(win), 10, "the other window to show", watch=other)
    session.activate(win)
    session.wait_for(lambda: session.active_window() == win, 10, "the other window to be active")


@pytest.mark.parametrize("how, args", [("closed", ["--oculto"]), ("minimised", []),
                                       ("closed", []), ("minimised", ["--oculto"])],
                         ids=["closed-oculto", "minimised-plain", "closed-plain",
                              "minimised-oculto"])
def test_second_launch_shows_the_running_main(session, tray_watcher, how, args, tmp_path):
    primary, main = start_primary(session, tray_watcher)
    hide(session, main, how)

    # A home of its own shows that the later launch writes nothing (no marker, no entry).
    other = tmp_path / "other-home"
    other.mkdir()
    second = session.start_app(*args, env_extra={"HOME": str(other),
                                                 "XDG_DATA_HOME": str(other / "data")})
    assert second.wait_exit(30) == 0, second.stderr()

    session.wait_for(lambda: session.is_mapped(main) and session.wm_state(main) == "Normal", 10,
                     "the running main window to show again", watch=primary)
    session.wait_for(lambda: session.active_window() == main, 10,
                     "the running main window to take the focus", watch=primary)
    assert session.find_windows(MAIN_TITLE) == [main]
    assert len(tray_watcher.registrations()) == 1
    assert list(other.iterdir()) == []
    assert primary.alive()


def test_simultaneous_first_launches_leave_one_instance(session, tray_watcher):
    apps = [session.start_app() for _ in range(5)]

    def ended():
        return [a for a in apps if not a.alive()]

    session.wait_for(lambda: len(ended()) == 4, 60, "four launches to hand over and end")
    for a in ended():
        assert a.returncode == 0, a.stderr()
    (running,) = [a for a in apps if a.alive()]

    main = session.window(MAIN_TITLE, watch=running)
    session.wait_for(lambda: session.is_mapped(main), 20, "the main window to show",
                     watch=running)
    tray_watcher.wait_item(30, watch=running)
    session.stays(lambda: len(tray_watcher.registrations()) == 1 and running.alive(), 1.0,
                  "exactly one tray item")
    assert session.find_windows(MAIN_TITLE) == [main]
    assert session.name_owner(BUS_NAME)


@pytest.mark.allow_log_line(*START_FAILURE)
def test_failed_hand_over_fails_the_start(session):
    # Someone holds the name but serves nothing: the later launch cannot hand over.
    reply = session.bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                  "org.freedesktop.DBus", "RequestName",
                                  GLib.Variant("(su)", (BUS_NAME, 4)), GLib.VariantType("(u)"),
                                  0, 5000, None)
    assert reply.unpack()[0] == 1

    app = session.start_app()
    code = app.wait_exit(30)
    assert code != 0
    assert ("error al arrancar Vantel Fichaje · Pantalla: failed to forward arguments to the "
            "running instance: ") in app.stderr()
    assert session.find_windows(MAIN_TITLE) == []
    assert not (session.app_data_dir / "autoarranque.ok").exists()
