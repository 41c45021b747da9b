"""The page bridge's window commands on the real application, read from the X server as the
window manager (openbox) keeps them. The commands are invoked from the main window's page through
the test-only driver (window_driver.py)."""

import pytest

from window_driver import ALL_DESKTOPS, MAIN_TITLE, POPUP_TITLE, SUPPORT, Driver, is_exactly_centred, start_dock

TOKEN = "tok-e2e-window-commands"


def above(session, win):
    return "_NET_WM_STATE_ABOVE" in session.net_wm_state(win)


class ShownLikeACode:
    """mapped, restored, kept above, on every workspace, frame centred in the work area; falsy
    with the state seen, for the failure message"""

    def __init__(self, state):
        self.state = state

    def __bool__(self):
        return all(v for k, v in self.state.items() if isinstance(v, bool))

    def __repr__(self):
        return repr(self.state)


def shown_like_a_code(session, win):
    return ShownLikeACode({
        "mapped": session.is_mapped(win),
        "normal": session.wm_state(win) == "Normal",
        "above": above(session, win),
        "all desktops": session.net_wm_desktop(win) == ALL_DESKTOPS,
        "centred": is_exactly_centred(session, win),
        "frame": session.frame_geometry(win),
        "work area": session.workarea(),
    })


@pytest.fixture
def hidden_app(session, build_dir):
    """A paired screen started hidden, beside a panel that makes the work area differ from the
    monitor."""
    start_dock(session)
    session.write_token(TOKEN)
    driver = Driver(session, build_dir, "--oculto")
    # the page in main is up and answering commands
    assert driver.wait_page() == f'"{TOKEN}"'
    # a never-shown window may not even exist on the X server yet
    win = session.find_window(MAIN_TITLE)
    assert win is None or not session.is_mapped(win)
    return driver


@pytest.mark.parametrize("args", ["{}", '{"enfocar": null}', '{"enfocar": true}'])
def test_mostrar_popup_brings_a_hidden_window_to_the_front(session, hidden_app, args):
    driver = hidden_app
    assert driver.ok("mostrar_popup", args) == "null"
    win = driver.main_window()
    session.wait_for(lambda: shown_like_a_code(session, win), 10,
                     "main mapped, above, on all desktops and centred", watch=driver.app)
    session.wait_for(lambda: session.active_window() == win, 10, "main to take the focus",
                     watch=driver.app)
    # the popup window is never touched
    popup = session.find_window(POPUP_TITLE)
    assert popup is None or not session.is_mapped(popup)


def test_mostrar_popup_again_recentres_and_keeps_above(session, hidden_app):
    driver = hidden_app
    driver.ok("mostrar_popup")
    win = driver.main_window()
    session.wait_for(lambda: shown_like_a_code(session, win), 10, "the first show")
    session.x("xdotool", "windowmove", "--sync", str(win), "700", "300")
    session.wait_for(lambda: not is_exactly_centred(session, win), 10, "the window to move away")
    driver.ok("mostrar_popup")
    session.wait_for(lambda: shown_like_a_code(session, win), 10,
                     "the second call to centre it again, still above")


def test_mostrar_popup_restores_a_minimised_window(session, hidden_app):
    driver = hidden_app
    driver.ok("mostrar_principal")
    win = driver.main_window()
    session.wait_for(lambda: session.is_mapped(win), 10, "main to show")
    session.minimize(win)
    session.wait_for(lambda: session.wm_state(win) == "Iconic", 10, "main to be minimised")
    driver.ok("mostrar_popup")
    session.wait_for(lambda: shown_like_a_code(session, win), 10, "main restored in front")
    session.wait_for(lambda: session.active_window() == win, 10, "main to take the focus")


def test_mostrar_popup_without_focus_leaves_the_focus_alone(session, hidden_app):
    driver = hidden_app
    driver.ok("mostrar_principal")
    win = driver.main_window()
    session.wait_for(lambda: session.is_mapped(win), 10, "main to show")
    other = session.start_python(SUPPORT / "demo_window.py", "--title", "e2e other")
    session.wait_for(lambda: "started" in other.stdout(), 20, "the other window", watch=other)
    other_win = session.window("e2e other", watch=other)
    session.activate(other_win)
    assert driver.ok("mostrar_popup", '{"enfocar": false}') == "null"
    session.wait_for(lambda: shown_like_a_code(session, win), 10, "main above and centred")
    session.stays(lambda: session.active_window() == other_win, 1.5,
                  "the other window to keep the focus")


def test_ocultar_popup_hides_and_drops_keep_above(session, hidden_app):
    driver = hidden_app
    driver.ok("mostrar_popup")
    win = driver.main_window()
    session.wait_for(lambda: shown_like_a_code(session, win), 10, "main shown like a code")
    assert driver.ok("ocultar_popup") == "null"
    session.wait_for(lambda: not session.is_mapped(win), 10, "main to be hidden")
    assert session.window_exists(win)
    # shown again without keep above, still on every workspace, and focused
    assert driver.ok("mostrar_principal") == "null"
    session.wait_for(lambda: session.is_mapped(win) and session.active_window() == win, 10,
                     "main shown and focused again")
    session.stays(lambda: not above(session, win), 1.0, "main not kept above")


def test_mostrar_then_ocultar_in_flight_together_land_in_that_order(session, hidden_app):
    """The page may send ocultar_popup while mostrar_popup is still in flight (a code that ends as
    soon as it came): the window must end hidden and no longer above, every time."""
    driver = hidden_app
    for _ in range(5):
        answers = driver.invoke_together(("mostrar_popup", "{}"), ("ocultar_popup", "{}"))
        assert answers == [("ok", "null"), ("ok", "null")]

        def hidden_not_above():
            win = session.find_window(MAIN_TITLE)
            return win is None or (not session.is_mapped(win) and not above(session, win))
        session.wait_for(hidden_not_above, 10, "main hidden and not above", watch=driver.app)
        session.stays(hidden_not_above, 1.0, "main to stay hidden")


def test_mostrar_principal_neither_moves_nor_raises_above(session, hidden_app):
    driver = hidden_app
    driver.ok("mostrar_principal")
    win = driver.main_window()
    session.wait_for(lambda: session.is_mapped(win) and session.active_window() == win, 10,
                     "main shown and focused")
    session.x("xdotool", "windowmove", "--sync", str(win), "700", "300")
    where = session.wait_for(lambda: session.frame_position(win) != (0, 0)
                             and session.frame_position(win), 5, "the move")
    driver.ok("mostrar_principal")
    session.stays(lambda: session.frame_position(win) == where and not above(session, win), 1.0,
                  "main to stay where it was, not above")
    assert session.net_wm_desktop(win) != ALL_DESKTOPS


def test_mostrar_popup_with_a_wrong_argument_type_is_refused(session, hidden_app):
    driver = hidden_app
    kind, _ = driver.invoke("mostrar_popup", '{"enfocar": "si"}')
    assert kind == "refused"

    def hidden():
        win = session.find_window(MAIN_TITLE)
        return win is None or not session.is_mapped(win)
    session.stays(hidden, 1.0, "main to stay hidden")
