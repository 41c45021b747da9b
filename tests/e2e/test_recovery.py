"""A web process that dies (a crash, a kill) is replaced: the program puts its windows in a safe
state, loads the page again, and within a moment it waits on the service, with its pairing
intact, and serves requests as before."""

from __future__ import annotations

import os
import signal
import time
from pathlib import Path

from harness import scaled
from window_driver import MAIN_TITLE, start_dock

ONLINE_AGAIN_S = 2.0  # from the kill to the next wait the service receives
STEADY = {"pin": "072519", "ventana": 1, "cambia_en_ms": 30000}


def web_processes(app) -> list[int]:
    """Pids of the WebKitWebProcess children of the program."""
    pids = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            stat = (entry / "stat").read_text()
        except OSError:
            continue
        comm = stat[stat.index("(") + 1:stat.rindex(")")]
        ppid = int(stat[stat.rindex(")") + 2:].split()[1])
        if ppid == app.pid and comm.startswith("WebKitWebProces"):
            pids.append(int(entry.name))
    return pids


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
        10, "a wait from the reloaded page", watch=app)
    took = first.t_mono - killed_at
    print(f"online again {took:.3f} s after the kill")
    assert took <= scaled(ONLINE_AGAIN_S), f"the first wait came {took:.2f} s after the kill"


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
