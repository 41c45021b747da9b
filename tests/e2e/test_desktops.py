"""The tray on real desktop shells, each with its own StatusNotifier host: the item is listed,
still listed a minute later (past the program's own checks that the tray lists it), a code is
shown and hidden, and "Abrir" and "Salir" work through the host's menu interface, as when a
person picks them. The session's teardown holds the program's output to the clean-output rule."""

import pytest

from harness.desktops import (gnome_shell_missing, start_gnome_shell, start_xfce_panel,
                              xfce_panel_missing)
from window_driver import Driver

# Longer than the program's last look at whether the tray lists its item.
STILL_LISTED_AFTER = 60


def keeps_the_item_and_its_menu_works(session, build_dir, host):
    driver = Driver(session, build_dir, env_extra=host.app_env)
    app = driver.app
    win = driver.main_window()
    session.wait_for(lambda: session.is_mapped(win), 60, "the main window shown", watch=app)
    item = session.wait_for(lambda: host.item_of(app.pid), 30, "the host to list the item",
                            interval=0.2, watch=app)
    entries = host.entries_of(app.pid)
    assert item.prop("Id") == "bandeja"

    session.stays(lambda: app.alive() and host.entries_of(app.pid) == entries,
                  STILL_LISTED_AFTER, "the item listed, once, as at first", interval=1.0)
    assert "registering it again" not in app.stderr()

    # A code comes and goes.
    driver.wait_page()
    driver.ok("mostrar_popup")
    session.wait_for(lambda: "_NET_WM_STATE_ABOVE" in session.net_wm_state(win), 20,
                     "the code's window kept above", watch=app)
    driver.ok("ocultar_popup")
    session.wait_for(lambda: not session.is_mapped(win), 20, "the code's window hidden",
                     watch=app)
    driver.ok("mostrar_principal")
    session.wait_for(lambda: session.is_mapped(win), 20, "the main window shown again",
                     watch=app)

    session.close_window(win)
    session.wait_for(lambda: not session.is_mapped(win), 20, "the main window hidden", watch=app)
    item.click("Abrir")
    session.wait_for(lambda: session.is_mapped(win) and session.active_window() == win, 20,
                     "Abrir to show and focus the main window", watch=app)

    item.click("Salir")
    assert app.wait_exit(15) == 0


@pytest.mark.long
@pytest.mark.no_window_manager
@pytest.mark.skipif(bool(gnome_shell_missing()), reason=str(gnome_shell_missing()))
def test_gnome_shell_with_the_appindicator_extension(session, build_dir):
    keeps_the_item_and_its_menu_works(session, build_dir, start_gnome_shell(session))


@pytest.mark.long
@pytest.mark.skipif(bool(xfce_panel_missing()), reason=str(xfce_panel_missing()))
def test_xfce_panel_with_its_systray_plugin(session, build_dir):
    keeps_the_item_and_its_menu_works(session, build_dir, start_xfce_panel(session))
