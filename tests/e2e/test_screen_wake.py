"""A code wakes the screen and keeps it awake while it is shown, as the X server's idle counter
(what screen savers and monitor power-saving count from, read here with xprintidle) tells; and a
locked session stays locked."""

import re
import shutil
import time

import pytest
from gi.repository import GLib

from harness import scaled
from window_driver import SUPPORT, Driver

SAVER_TIMEOUT = 20  # seconds without input before the X screen saver starts
CODE_MODE = 30      # seconds of code mode watched
TOKEN = "tok-e2e-wake"


def idle_ms(session) -> int:
    return int(session.x("xprintidle").stdout.strip())


@pytest.mark.long
@pytest.mark.skipif(not shutil.which("xprintidle"), reason="xprintidle is not installed")
def test_a_code_wakes_the_screen_and_keeps_it_awake(session, build_dir):
    session.x("xset", "s", str(SAVER_TIMEOUT), "0")
    session.write_token(TOKEN)
    driver = Driver(session, build_dir, "--oculto")
    driver.wait_page()
    win = driver.main_window()
    # Nobody touches the desktop for longer than the saver's timeout: the saver is on.
    session.wait_for(lambda: idle_ms(session) > (SAVER_TIMEOUT + 1) * 1000, SAVER_TIMEOUT + 30,
                     "the X idle time to pass the screen saver's timeout", interval=0.5,
                     watch=driver.app)

    driver.ok("mostrar_popup")
    session.wait_for(lambda: session.is_mapped(win), 10, "the code's window shown", interval=0.02,
                     watch=driver.app)
    session.wait_for(lambda: idle_ms(session) < 1000, 1.0,
                     "the X idle time to drop below 1 s when the window maps", interval=0.02)

    # Code mode lasts; the idle time stays well under the saver's timeout all along.
    highest = 0
    end = time.monotonic() + scaled(CODE_MODE)
    while time.monotonic() < end:
        highest = max(highest, idle_ms(session))
        assert highest <= 12000, f"the X idle time reached {highest} ms while the code was shown"
        time.sleep(0.25)
    assert driver.app.alive()

    # Code mode over: nothing keeps the screen awake any more.
    driver.ok("ocultar_popup")
    session.wait_for(lambda: idle_ms(session) > 13000, 25,
                     "the X idle time to grow again once the code is hidden", interval=0.5,
                     watch=driver.app)


def test_a_locked_session_stays_locked_and_an_unlocked_one_is_kept_awake(session, build_dir):
    saver = session.start_python(SUPPORT / "screensaver_service.py", "--locked",
                                 name="screensaver")
    session.wait_for(lambda: "READY" in saver.stdout(), 20, "the screen saver stand-in",
                     watch=saver)
    session.write_token(TOKEN)
    driver = Driver(session, build_dir, "--oculto")
    driver.wait_page()
    win = driver.main_window()

    # Locked: the code is not put over the lock screen; the program says so.
    driver.ok("mostrar_popup")
    session.wait_for(lambda: "GetActive" in saver.stdout(), 10, "the lock to be asked about")
    session.wait_for(lambda: "the session is locked" in driver.app.stderr(), 10,
                     "the program to say the code was not shown", watch=driver.app)
    session.stays(lambda: not session.is_mapped(win), 2.0, "the main window hidden")
    assert not re.search(r"^Inhibit ", saver.stdout(), re.M)

    # Unlocked: the code shows, and the session is asked to keep the screen awake until the
    # code is hidden again, with the cookie it gave.
    session.bus.call_sync("org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
                          "es.vantel.test.ScreenSaver", "SetLocked",
                          GLib.Variant("(b)", (False,)), None, 0, 5000, None)
    driver.ok("mostrar_popup")
    session.wait_for(lambda: session.is_mapped(win), 10, "the code's window shown",
                     watch=driver.app)
    inhibit = session.wait_for(lambda: re.search(r"^Inhibit \['Vantel Fichaje Pantalla', '.+'\]$",
                                                 saver.stdout(), re.M), 10,
                               "the session asked to keep the screen awake")
    assert inhibit
    driver.ok("mostrar_popup")  # a renewal does not ask again
    driver.ok("ocultar_popup")
    session.wait_for(lambda: "UnInhibit [42]" in saver.stdout(), 10,
                     "the inhibitor given back", watch=driver.app)
    assert len(re.findall(r"^Inhibit ", saver.stdout(), re.M)) == 1
