"""A web process that dies (a crash, a kill) or hangs is replaced: the program puts its windows in
a safe state, loads the page again, and within a moment it waits on the service, with its
pairing intact, and serves requests as before. And the screen process itself comes back when it
dies: its supervising parent starts it again, hidden, with its tray icon, online."""

from __future__ import annotations

import os
import random
import shutil
import signal
import subprocess
import time
from pathlib import Path

import pytest

from harness import NewChildWatch, scaled, screen_pid, web_processes
from harness.log_lines import SCREEN_DEATH, SCREEN_STUCK, WEB_PROCESS_DEATH
from harness.processes import WEB_COMM
from window_driver import MAIN_TITLE, start_dock

# From the kill to the next wait the service receives: about a second on a quiet machine, more
# while the machine runs other tests alongside. The soak (bench/soak.py) measures that time; the
# tests assert what the program decides: after a first death, the page is reloaded at once.
ONLINE_AGAIN_S = 20.0
STEADY = {"pin": "072519", "ventana": 1, "cambia_en_ms": 30000}


def start_paired(session, servicio):
    start_dock(session)
    token = servicio.emitir_token()
    session.write_token(token)
    app = session.start_app("--oculto")
    main = session.window(MAIN_TITLE, timeout=30, watch=app)
    session.wait_for(lambda: any(p.token == token for p in servicio.peticiones("/espera")), 30,
                     "the page's first wait", watch=app)
    return app, main, token


def kill_web_process(session, app) -> tuple[int, float]:
    pids = session.wait_for(lambda: web_processes(app), 10, "the web process", watch=app)
    assert len(pids) == 1, f"both windows share one web process, found {pids}"
    os.kill(pids[0], signal.SIGKILL)
    return pids[0], time.monotonic()


def wait_online_after(session, servicio, app, token, killed_at):
    first = session.wait_for(
        lambda: next((p for p in servicio.peticiones("/espera")
                      if p.t_mono > killed_at and p.token == token), None),
        scaled(ONLINE_AGAIN_S), "a wait from the reloaded page", watch=app)
    print(f"online again {first.t_mono - killed_at:.3f} s after the kill")
    assert "; reloading in 0 ms" in app.stderr()


@pytest.mark.allow_log_line(*WEB_PROCESS_DEATH)
def test_a_killed_web_process_while_idle_is_replaced(session, servicio):
    app, main, token = start_paired(session, servicio)
    old, killed_at = kill_web_process(session, app)
    wait_online_after(session, servicio, app, token, killed_at)
    new = web_processes(app)
    assert new and old not in new
    assert session.token_path.read_text() == token
    assert not session.is_mapped(main)
    # and it serves a request as before
    servicio.ajustar_codigo(**STEADY)
    sol = servicio.pedir_codigo("Ana López", "#e0457b")
    session.wait_for(lambda: any(p.consulta.get("solicitud") == sol
                                 for p in servicio.peticiones("/codigo")), 10,
                     "the code fetch of a new request", watch=app)
    session.wait_for(lambda: session.is_mapped(main) and
                     "_NET_WM_STATE_ABOVE" in session.net_wm_state(main), 10,
                     "the code in front", watch=app)


@pytest.mark.allow_log_line(*WEB_PROCESS_DEATH)
def test_a_killed_web_process_while_a_code_is_shown_is_replaced(session, servicio):
    app, main, token = start_paired(session, servicio)
    servicio.ajustar_codigo(**STEADY)
    sol = servicio.pedir_codigo("Ana López", "#e0457b")
    session.wait_for(lambda: session.is_mapped(main) and
                     "_NET_WM_STATE_ABOVE" in session.net_wm_state(main), 15,
                     "the code in front", watch=app)
    watch = session.map_watch(main)
    mark = servicio.marca()
    _, killed_at = kill_web_process(session, app)
    # The frozen code leaves the front at once...
    session.wait_for(lambda: "UnmapNotify" in watch.events(), 5,
                     "main hidden after its page died", watch=app)
    wait_online_after(session, servicio, app, token, killed_at)
    # ...and the request, still listed, shows its code again from the new page.
    session.wait_for(lambda: any(p.consulta.get("solicitud") == sol and p.indice >= mark
                                 for p in servicio.peticiones("/codigo")), 10,
                     "the code asked again", watch=app)
    session.wait_for(lambda: session.is_mapped(main) and
                     "_NET_WM_STATE_ABOVE" in session.net_wm_state(main), 10,
                     "the code in front again", watch=app)
    # The clock-in is confirmed and the window goes away, as on any day.
    servicio.fichar(sol)
    session.wait_for(lambda: not session.is_mapped(main), 10, "main hidden after the clock-in",
                     watch=app)
    assert session.token_path.read_text() == token


HANG_LIMIT_S = 10  # the program ends a web process that has not answered for this long
CODE_DURING_HANG_S = 25  # from a request made during the hang to its code on screen


@pytest.mark.allow_log_line(*WEB_PROCESS_DEATH)
def test_a_stopped_web_process_is_replaced(session, servicio):
    app, main, token = start_paired(session, servicio)
    (old,) = session.wait_for(lambda: web_processes(app), 10, "the web process", watch=app)
    os.kill(old, signal.SIGSTOP)
    stopped_at = time.monotonic()
    try:
        # An employee asks while the page cannot hear of it.
        servicio.ajustar_codigo(**STEADY)
        sol = servicio.pedir_codigo("Ana López", "#e0457b")
        asked_at = time.monotonic()
        code = session.wait_for(
            lambda: next((p for p in servicio.peticiones("/codigo")
                          if p.consulta.get("solicitud") == sol and p.estado == 200), None),
            CODE_DURING_HANG_S + 5, "the code fetched from a new web process", watch=app)
        session.wait_for(lambda: session.is_mapped(main) and
                         "_NET_WM_STATE_ABOVE" in session.net_wm_state(main), 10,
                         "the code in front", watch=app)
        shown = time.monotonic() - asked_at
        print(f"code fetched {code.t_mono - asked_at:.1f} s and shown {shown:.1f} s after the "
              f"request")
        assert shown <= scaled(CODE_DURING_HANG_S)
    finally:
        try:
            os.kill(old, signal.SIGCONT)
        except ProcessLookupError:
            pass
    # The stopped process was ended, not merely left behind, and only after the hang limit.
    assert old not in web_processes(app)
    first_wait = next(p for p in servicio.peticiones("/espera")
                      if p.t_mono > stopped_at and p.token == token)
    assert first_wait.t_mono - stopped_at >= HANG_LIMIT_S
    assert "has not responded for 10 s; ending it" in app.stderr()
    assert session.token_path.read_text() == token


# From a death to the screen online again (hidden, tray icon, waiting): about a second on a quiet
# machine, over five with eight screens starting alongside. The soak (bench/soak.py, its launch
# kills) measures that time; the test asserts what the program decides: after a first death, the
# parent starts the screen again at once.
BACK_WITHIN_S = 30


def abort_screen(session, app):
    pid = session.wait_for(lambda: screen_pid(app), 10, "the screen process", watch=app)
    os.kill(pid, signal.SIGABRT)
    return time.monotonic()


def segfault_screen(session, app):
    """A real segmentation fault: the screen's main thread is sent to address 0. (A SIGSEGV sent
    with kill is no fault: JavaScriptCore's handler in the screen process takes it and the
    process lives on.)"""
    gdb = shutil.which("gdb")
    if gdb is None:
        raise AssertionError("gdb is missing (scripts/deps.sh installs it)")
    scope = Path("/proc/sys/kernel/yama/ptrace_scope")
    if os.geteuid() != 0 and scope.exists() and scope.read_text().strip() != "0":
        pytest.skip("gdb may not attach to a process that is not its child here (ptrace_scope)")
    pid = session.wait_for(lambda: screen_pid(app), 10, "the screen process", watch=app)
    p = subprocess.run([gdb, "-nx", "-batch", "-p", str(pid), "-ex", "set $pc = 0",
                        "-ex", "detach"], capture_output=True, text=True,
                       timeout=scaled(120))
    assert p.returncode == 0, p.stdout + p.stderr
    return time.monotonic()  # the fault comes as gdb lets go


def kill_a_web_process_at_launch(session, app):
    """Kills the web process; its replacement is killed again 10-50 ms after it appears, when
    WebKit may take the screen process down with it."""
    screen = session.wait_for(lambda: screen_pid(app), 10, "the screen process", watch=app)
    (first,) = session.wait_for(lambda: web_processes(app), 10, "the web process", watch=app)
    watch = NewChildWatch(WEB_COMM)
    os.kill(first, signal.SIGKILL)
    second = session.wait_for(lambda: watch.poll(screen), 10, "the page's new web process",
                              interval=0.001, watch=app)
    time.sleep(random.uniform(0.010, 0.050))  # the moment under test, not a wait
    os.kill(second, signal.SIGKILL)
    return time.monotonic()


@pytest.mark.allow_log_line(*SCREEN_DEATH)
@pytest.mark.allow_log_line(*WEB_PROCESS_DEATH)
@pytest.mark.parametrize("kill", [segfault_screen, abort_screen, kill_a_web_process_at_launch],
                         ids=["screen-SIGSEGV", "screen-SIGABRT", "web-process-at-launch"])
def test_the_screen_comes_back_after_a_death(session, servicio, tray_watcher, kill):
    app, main, token = start_paired(session, servicio)
    tray_watcher.wait_item(30, watch=app)
    before = screen_pid(app)
    killed_at = kill(session, app)

    back = session.wait_for(
        lambda: next((p for p in servicio.peticiones("/espera")
                      if p.t_mono > killed_at and p.token == token), None),
        scaled(BACK_WITHIN_S), "a wait from the screen after the death", watch=app)
    now = screen_pid(app)
    died = now != before
    print(f"online again {back.t_mono - killed_at:.2f} s after the death; the screen process "
          f"{'was started again' if died else 'lived'}")
    if died:
        assert "; starting it again in 0 ms" in app.stderr()
        # A new screen: its tray icon registered again, its main window hidden as a paired
        # screen's is at a hidden start.
        regs = session.wait_for(lambda: len(tray_watcher.registrations()) >= 2 and
                                tray_watcher.registrations(), scaled(BACK_WITHIN_S),
                                "the tray icon registered again", watch=app)
        assert regs[-1].sender != regs[0].sender
        assert tray_watcher.items()[-1].id
        assert "the screen process ended by SIG" in app.stderr()
        win = session.window(MAIN_TITLE, timeout=10, watch=app)
        session.stays(lambda: not session.is_mapped(win), 1, "the main window hidden")
    assert session.token_path.read_text() == token
    assert app.alive()



STALL_LIMIT_S = 60  # the supervisor's: a screen silent that long is ended and started again
ABORT_GRACE_S = 5  # from its SIGABRT to its SIGKILL, for a screen that is still there


@pytest.mark.long
@pytest.mark.allow_log_line(*SCREEN_STUCK)
@pytest.mark.allow_log_line(*SCREEN_DEATH)
def test_a_wedged_screen_is_ended_and_comes_back(session, servicio, tray_watcher):
    """A screen whose main loop no longer runs (here: stopped) neither dies nor serves: its
    parent ends it once it has not beaten for the limit, and starts it again."""
    app, main, token = start_paired(session, servicio)
    tray_watcher.wait_item(30, watch=app)
    before = session.wait_for(lambda: screen_pid(app), 10, "the screen process", watch=app)
    os.kill(before, signal.SIGSTOP)
    stopped_at = time.monotonic()

    back = session.wait_for(
        lambda: next((p for p in servicio.peticiones("/espera")
                      if p.t_mono > stopped_at + STALL_LIMIT_S and p.token == token), None),
        STALL_LIMIT_S + ABORT_GRACE_S + 30, "a wait from the screen started again", watch=app)
    took = back.t_mono - stopped_at
    print(f"online again {took:.1f} s after the screen was stopped")
    assert took <= STALL_LIMIT_S + ABORT_GRACE_S + scaled(20), \
        f"the first wait came {took:.1f} s after the stop"
    err = app.stderr()
    assert "the screen process has not answered for 60 s; ending it" in err
    assert "the screen process ended by SIGKILL" in err  # SIGABRT first, held while stopped
    assert "is still there 5 s after SIGABRT; ending it (SIGKILL)" in err
    now = screen_pid(app)
    assert now not in (None, before)
    session.wait_for(lambda: not Path(f"/proc/{before}").exists(), 5,
                     "the stopped screen process gone", watch=app)
    assert session.token_path.read_text() == token
    win = session.window(MAIN_TITLE, timeout=10, watch=app)
    session.stays(lambda: not session.is_mapped(win), 1, "the main window hidden")


def lines_after(text: str, marker: str) -> list[str]:
    """The lines of `text` after the first one that holds `marker` (none without it)."""
    lines = text.splitlines()
    first = next((i for i, line in enumerate(lines) if marker in line), len(lines))
    return lines[first + 1:]


@pytest.mark.allow_log_line(*WEB_PROCESS_DEATH)
def test_a_wait_in_flight_is_cancelled_at_the_death_and_the_reloaded_page_gets_its_answers(
        session, servicio):
    """A dead page's requests are cancelled at its web process's death, before its page is
    loaded again: from the fourth death in a minute the reload waits out a back-off delay (2 s),
    and the dead page's wait must not stay open through it. The reloaded page then waits on the
    service again and serves a request as before."""
    start_dock(session)
    token = servicio.emitir_token()
    session.write_token(token)
    # The debug records say when a request is cancelled.
    app = session.start_app("--oculto", env_extra={"G_MESSAGES_DEBUG": "vantel-pantalla"})
    main = session.window(MAIN_TITLE, timeout=30, watch=app)
    killed_at = 0.0
    for death in range(1, 5):
        session.wait_for(lambda: any(p.token == token and p.t_mono > killed_at and p.estado is None
                                     for p in servicio.peticiones("/espera")), 30,
                         f"a wait in flight before death {death}", watch=app)
        _, killed_at = kill_web_process(session, app)
    delayed = "the web process of window main crashed; reloading in 2000 ms"
    reloaded = "window main: page loaded again"
    session.wait_for(lambda: any(reloaded in line for line in lines_after(app.stderr(), delayed)),
                     10, "the page loaded again after the back-off", watch=app)
    # Between the reload after the third death and the one after the fourth: the fourth death
    # (its requests cancelled at once, its warning a moment later, once no stop signal came),
    # then the back-off.
    lines = app.stderr().splitlines()
    warned = next(i for i, line in enumerate(lines) if delayed in line)
    reload = next(i for i in range(warned, len(lines)) if reloaded in lines[i])
    previous = max(i for i in range(warned) if reloaded in lines[i])
    death = lines[previous + 1:reload]
    cancelled = [line for line in death if "GET /api/fichaje/pantalla/espera cancelled" in line]
    assert cancelled, "the dead page's wait was not cancelled before the reload:\n" + \
        "\n".join(death)
    # The reloaded page waits again and serves a request as before.
    wait_online_after(session, servicio, app, token, killed_at + 2.0)
    servicio.ajustar_codigo(**STEADY)
    sol = servicio.pedir_codigo("Ana López", "#e0457b")
    session.wait_for(lambda: any(p.consulta.get("solicitud") == sol and p.estado == 200
                                 for p in servicio.peticiones("/codigo")), 10,
                     "the code fetch of a new request", watch=app)
    session.wait_for(lambda: session.is_mapped(main) and
                     "_NET_WM_STATE_ABOVE" in session.net_wm_state(main), 10,
                     "the code in front", watch=app)
    assert session.token_path.read_text() == token
