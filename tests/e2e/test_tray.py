"""The tray icon and its menu, read through a StatusNotifierWatcher stand-in on the session bus
the way a desktop's tray reads them."""

import os
import re
import signal
import stat
import subprocess
from pathlib import Path

import pytest

from harness import TrayWatcher, screen_pid
from harness.processes import web_processes
from window_driver import MAIN_TITLE, TOOLTIP, Driver

APP_ID = "es.vantel.fichaje.pantalla"
ICON_SIZES = (16, 22, 24, 32, 48, 64, 128, 256)  # the hicolor sizes the icon is drawn at
# A tray's lookup of an icon name in the item's theme folder, as a desktop's GTK does it: the
# width of the image it finds for a 22-pixel icon on a panel of scale 2.
LOOKUP = """
import sys, gi
gi.require_version("Gtk", "3.0")
from gi.repository import Gtk
theme = Gtk.IconTheme.new()
theme.set_search_path([sys.argv[1], "/usr/share/icons"])
info = theme.lookup_icon_for_scale(sys.argv[2], 22, 2, 0)
print(info.load_icon().get_width() if info else 0)
"""
TOKEN = "tok-e2e-tray"


def above(session, win):
    return "_NET_WM_STATE_ABOVE" in session.net_wm_state(win)


def code_shown_with_tray(session, tray_watcher, build_dir):
    """A hidden program told to show a code: its driver, tray item and main window, kept above."""
    driver = Driver(session, build_dir, "--oculto")
    item = tray_watcher.wait_item(watch=driver.app)
    driver.wait_page()
    driver.ok("mostrar_popup")
    win = driver.main_window()
    session.wait_for(lambda: session.is_mapped(win) and above(session, win), 10,
                     "main shown and kept above", watch=driver.app)
    return driver, item, win


def test_item_has_the_icon_the_title_and_the_two_menu_items(session, tray_watcher, build_dir):
    # the icon file installed for the desktop at the drawing's own size, made at build time
    icon = build_dir / "icons" / "hicolor" / "32x32" / "apps" / f"{APP_ID}.png"
    app = session.start_app()
    item = tray_watcher.wait_item(watch=app)
    assert len(tray_watcher.registrations()) == 1
    props = item.props()
    assert props["Id"] == "bandeja"
    assert props["Status"] == "Active"
    # the library has no tooltip: the title carries its text; no label beside the icon
    assert props["Title"] == TOOLTIP
    assert props.get("XAyatanaLabel", "") == ""

    # the image: our icon, in a directory of the program's own that nobody else may write to
    theme_dir = Path(props["IconThemePath"])
    image = theme_dir / f"{props['IconName']}.png"
    assert image.read_bytes() == icon.read_bytes() or _same_pixels(image, icon)
    assert theme_dir.parent == session.runtime_dir
    mode = os.stat(theme_dir)
    assert stat.S_IMODE(mode.st_mode) == 0o700 and mode.st_uid == os.getuid()
    # the same folder is a hicolor theme with the icon drawn at every size, from which a tray on
    # a 2x panel takes one of 44 pixels or more, not the 32-pixel one stretched
    for n in ICON_SIZES:
        themed = theme_dir / "hicolor" / f"{n}x{n}" / "apps" / f"{props['IconName']}.png"
        built = build_dir / "icons" / "hicolor" / f"{n}x{n}" / "apps" / f"{APP_ID}.png"
        assert _same_pixels(themed, built, n), themed
    found = subprocess.run(["/usr/bin/python3", "-c", LOOKUP, str(theme_dir), props["IconName"]],
                           env=session.env, capture_output=True, text=True, timeout=60)
    assert found.returncode == 0 and int(found.stdout) >= 44, (found.stdout, found.stderr)
    # the window carries every size up to 128 too, for a 2x title bar, task bar or switcher
    main = session.window(MAIN_TITLE, watch=app)
    sizes = re.findall(r"Icon \((\d+) x (\d+)\)", session.xprop(main, "_NET_WM_ICON"))
    assert sorted(int(w) for w, h in sizes if w == h) == [n for n in ICON_SIZES if n <= 128], sizes

    items = item.menu_items()
    assert [(n.label, n.type, n.visible, n.enabled) for n in items] == [
        ("Abrir", "standard", True, True),
        ("Salir", "standard", True, True),
    ]
    for n in items:
        assert not {"shortcut", "icon-name", "icon-data", "toggle-type"} & n.props.keys(), n.props


def test_item_reaches_a_tray_that_missed_it_once(session):
    # A tray that lost the item's first registration (as when the indicator library asks the
    # watcher before its own bus connection is ready) still gets it, once, a few seconds later.
    watcher = TrayWatcher(session, refuse_first=True)
    session.allow_log_line(r"libayatana-appindicator-WARNING \*\*: .*Unable to connect to the "
                           r"Notification Watcher: .*not now",
                           "the indicator library reports the refusal this test provokes")
    app = session.start_app()
    item = watcher.wait_item(20, watch=app)
    assert item.prop("Id") == "bandeja"
    assert [n.label for n in item.menu_items()] == ["Abrir", "Salir"]
    session.stays(lambda: len(watcher.registrations()) == 1 and app.alive(), 6.0,
                  "exactly one tray item")


def _same_pixels(a: Path, b: Path, size: int = 32) -> bool:
    """`a` is a `size`-pixel RGBA image with the pixels of `b` (which may be stored without
    alpha)."""
    import gi
    gi.require_version("GdkPixbuf", "2.0")
    from gi.repository import GdkPixbuf
    pa, pb = GdkPixbuf.Pixbuf.new_from_file(str(a)), GdkPixbuf.Pixbuf.new_from_file(str(b))
    if not pb.get_has_alpha():
        pb = pb.add_alpha(False, 0, 0, 0)
    return (pa.get_width(), pa.get_height(), pa.get_has_alpha()) == (size, size, True) and \
        pa.get_pixels() == pb.get_pixels()


def test_salir_ends_a_hidden_program_with_status_zero(session, tray_watcher):
    session.write_token(TOKEN)
    app = session.start_app("--oculto")
    item = tray_watcher.wait_item(watch=app)
    theme_dir = Path(item.prop("IconThemePath"))
    assert theme_dir.is_dir()
    win = session.find_window(MAIN_TITLE)
    assert win is None or not session.is_mapped(win)
    item.click("Salir")
    assert app.wait_exit(15) == 0
    assert not theme_dir.exists()


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGHUP], ids=["SIGTERM", "SIGHUP"])
def test_a_logout_signal_ends_the_program_as_salir_does(session, tray_watcher, sig):
    session.write_token(TOKEN)
    app = session.start_app("--oculto")
    item = tray_watcher.wait_item(watch=app)
    theme_dir = Path(item.prop("IconThemePath"))
    app.proc.send_signal(sig)
    assert app.wait_exit(15) == 0
    assert f"exit: ended by {sig.name}" in app.stderr()
    assert not theme_dir.exists()


def test_a_stop_signal_repeated_while_ending_still_ends_as_salir_does(session, tray_watcher):
    """A logout signals the whole process group, and the supervising parent passes the signal on
    as well: the screen gets it more than once, also while it is already taking itself down."""
    session.write_token(TOKEN)
    app = session.start_app("--oculto")
    item = tray_watcher.wait_item(watch=app)
    theme_dir = Path(item.prop("IconThemePath"))
    screen = session.wait_for(lambda: screen_pid(app), 10, "the screen process", watch=app)
    # Signalled once its page runs: WebKit aborts the screen when its web process dies within
    # moments of being launched, before any handler of ours could say how it ended.
    session.wait_for(lambda: "página iniciada" in app.stderr(), 30, "the page", watch=app)
    app.signal_group(signal.SIGTERM)

    def signalled_again_or_gone() -> bool:
        try:
            os.kill(screen, signal.SIGTERM)
        except ProcessLookupError:
            return True
        return False

    session.wait_for(signalled_again_or_gone, 15, "the screen process to end", interval=0.002)
    assert app.wait_exit(15) == 0
    assert "exit: ended by SIGTERM" in app.stderr()
    assert not theme_dir.exists()


def test_a_stop_signal_that_ends_the_web_process_first_is_not_taken_for_a_crash(
        session, tray_watcher, servicio):
    """A logout stops the whole process group, the web process included, and its death can reach
    the screen's loop before the screen's own signal does. Held here on purpose: the screen is
    frozen while the group is signalled, so the web process is dead when the screen runs again.
    The screen must end as through "Salir", without reloading its pages or saying they crashed
    (the teardown holds its output to the clean-output rule)."""
    token = servicio.emitir_token()
    session.write_token(token)
    app = session.start_app("--oculto")
    tray_watcher.wait_item(watch=app)
    screen = session.wait_for(lambda: screen_pid(app), 10, "the screen process", watch=app)
    # Its page waits on the service: the web process is well past its launch, where WebKit
    # aborts the screen for a web process that dies in its first milliseconds.
    session.wait_for(lambda: any(p.token == token for p in servicio.peticiones("/espera")), 30,
                     "the page's first wait", watch=app)
    os.kill(screen, signal.SIGSTOP)
    try:
        app.signal_group(signal.SIGTERM)
        # the frozen screen cannot reap it: a zombie no longer counts
        session.wait_for(lambda: not web_processes(app), 15, "the web process to end")
    finally:
        os.kill(screen, signal.SIGCONT)
    assert app.wait_exit(15) == 0
    err = app.stderr()
    assert "exit: ended by SIGTERM" in err
    assert "crashed" not in err and "page loaded again" not in err, err[-3000:]


def test_salir_ends_the_program_while_a_code_is_shown(session, tray_watcher, build_dir):
    session.write_token(TOKEN)
    driver, item, _ = code_shown_with_tray(session, tray_watcher, build_dir)
    item.click("Salir")
    assert driver.app.wait_exit(15) == 0


def hide_by_ocultar_popup(session, driver, win):
    driver.ok("ocultar_popup")


def hide_by_closing_while_minimised(session, driver, win):
    session.minimize(win)
    session.wait_for(lambda: session.wm_state(win) == "Iconic", 10, "main to be minimised")
    session.close_window(win)


# After ocultar_popup the window comes back without keep above; after a close, the window
# manager decides (it forgets the hint of a window it no longer manages).
@pytest.mark.parametrize("hide,cleared_above", [(hide_by_ocultar_popup, True),
                                                (hide_by_closing_while_minimised, False)],
                         ids=["ocultar_popup", "closed while minimised"])
def test_abrir_brings_back_a_hidden_window(session, tray_watcher, build_dir, hide, cleared_above):
    driver = Driver(session, build_dir, "--oculto")
    item = tray_watcher.wait_item(watch=driver.app)
    driver.wait_page()
    driver.ok("mostrar_popup")
    win = driver.main_window()
    session.wait_for(lambda: session.is_mapped(win) and session.active_window() == win, 10,
                     "main shown like a code", watch=driver.app)
    hide(session, driver, win)
    session.wait_for(lambda: not session.is_mapped(win) and session.wm_state(win) != "Iconic",
                     10, "main hidden", watch=driver.app)

    item.click("Abrir")
    session.wait_for(lambda: session.is_mapped(win) and session.wm_state(win) == "Normal"
                     and session.active_window() == win, 10,
                     "main shown, restored and focused", watch=driver.app)
    if cleared_above:
        session.stays(lambda: not above(session, win), 1.0, "main not kept above")
    assert driver.app.alive()
    # the same window and page: nothing was recreated
    assert session.find_windows(MAIN_TITLE) == [win]


def test_abrir_leaves_a_shown_code_kept_above(session, tray_watcher, build_dir):
    driver, item, win = code_shown_with_tray(session, tray_watcher, build_dir)
    item.click("Abrir")
    session.stays(lambda: session.is_mapped(win) and above(session, win), 1.0,
                  "main to stay shown and kept above")
