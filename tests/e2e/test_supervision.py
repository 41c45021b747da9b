"""The supervising parent as a person or the system treats it: its parent killed (a task manager's
"Kill"), the whole tree stopped and resumed (a debugger, a frozen cgroup), a start held to a few
percent of one core (an old shop PC at login). In each, exactly one screen runs, under a running
parent of the program, and it is not ended for no fault of its own."""

from __future__ import annotations

import os
import signal
import time
from pathlib import Path
from typing import Optional

import pytest
from gi.repository import GLib

from harness import scaled, screen_pid
from harness.log_lines import _OURS
from harness.processes import PROGRAM_COMM
from window_driver import MAIN_TITLE, start_dock

SCREEN_PROGRAM = "vantel-fichaje-pc-pantalla"
PARENT_GONE = (_OURS + r"the supervising parent is gone",
               "the screen logs the parent this test kills")
REJOINED_WITHIN_S = 15  # from the parent's kill to one screen under a running parent


def start_paired(session, servicio, tray_watcher, *extra_env):
    start_dock(session)
    token = servicio.emitir_token()
    session.write_token(token)
    app = session.start_app("--oculto")
    tray_watcher.wait_item(30, watch=app)
    session.wait_for(lambda: any(p.token == token for p in servicio.peticiones("/espera")), 30,
                     "the page's first wait", watch=app)
    return app, token


def _exe(pid: int) -> Optional[str]:
    try:
        return Path(os.readlink(f"/proc/{pid}/exe")).name.removesuffix(" (deleted)")
    except OSError:
        return None


def _stat(pid: int) -> Optional[tuple[str, int]]:
    """(state, ppid) of a live process, or None."""
    try:
        text = Path(f"/proc/{pid}/stat").read_text()
    except OSError:
        return None
    state, ppid = text[text.rindex(")") + 2:].split()[:2]
    return (None if state == "Z" else (state, int(ppid)))


def program_processes(group: int) -> dict[int, tuple[str, int]]:
    """The live processes of the program in process group `group`: pid -> (program file, ppid)."""
    out = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        pid = int(name)
        try:
            if os.getpgid(pid) != group:
                continue
        except ProcessLookupError:
            continue
        exe, st = _exe(pid), _stat(pid)
        if exe and st and exe.startswith(PROGRAM_COMM[:10]):
            out[pid] = (exe, st[1])
    return out


def supervised_screens(group: int) -> tuple[list[int], list[int]]:
    """The screens of the group under a running parent of the program, and those under none."""
    procs = program_processes(group)
    screens = [pid for pid, (exe, _) in procs.items() if exe == SCREEN_PROGRAM]
    under = [s for s in screens if procs.get(procs[s][1], ("",))[0] == "vantel-fichaje-pc"]
    return under, [s for s in screens if s not in under]


def live_tray_items(session, tray_watcher) -> list:
    """The registrations whose sender is still on the bus: the tray icons one sees."""
    live = []
    for reg in tray_watcher.registrations():
        reply = session.bus.call_sync(
            "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "NameHasOwner", GLib.Variant("(s)", (reg.sender,)), GLib.VariantType("(b)"), 0, 5000,
            None)
        if reply.unpack()[0]:
            live.append(reg)
    return live


@pytest.mark.allow_log_line(*PARENT_GONE)
def test_a_killed_parent_leaves_no_unsupervised_screen(session, servicio, tray_watcher):
    """kill -9 on the started program: its screen notices, ends as through "Salir" and becomes
    the parent of a new screen, paired, hidden, with one tray icon; a crash of that screen then
    comes back as any crash does."""
    app, token = start_paired(session, servicio, tray_watcher)
    group = app.pid  # the program runs in a session (and process group) of its own
    old = session.wait_for(lambda: screen_pid(app), 10, "the screen process", watch=app)
    os.kill(app.pid, signal.SIGKILL)
    killed_at = time.monotonic()
    app.proc.wait(5)

    def one_new_supervised_screen():
        under, alone = supervised_screens(group)
        return under[0] if len(under) == 1 and not alone and under[0] != old else None

    screen = session.wait_for(one_new_supervised_screen, scaled(REJOINED_WITHIN_S),
                              "exactly one screen, new, under a running parent of the program")
    rejoined = time.monotonic() - killed_at
    parent = _stat(screen)[1]
    back = session.wait_for(
        lambda: next((p for p in servicio.peticiones("/espera")
                      if p.t_mono > killed_at + rejoined and p.token == token), None),
        scaled(REJOINED_WITHIN_S), "a wait from the new screen, paired")
    print(f"one supervised screen {rejoined:.2f} s after the parent's kill; online again "
          f"{back.t_mono - killed_at:.2f} s after it")
    assert back.t_mono - killed_at <= scaled(REJOINED_WITHIN_S)
    assert parent == old, "the old screen process became the new parent"
    session.wait_for(lambda: len(live_tray_items(session, tray_watcher)) == 1, 10,
                     "one tray icon")
    win = session.window(MAIN_TITLE, timeout=10)
    session.stays(lambda: not session.is_mapped(win) and
                  supervised_screens(group) == ([screen], []) and
                  len(live_tray_items(session, tray_watcher)) == 1, 2,
                  "one hidden screen, supervised, one tray icon")
    assert session.token_path.read_text() == token
    err = app.stderr()
    assert "the supervising parent is gone" in err

    # Supervised indeed: a crash of the new screen brings a newer one under the same parent.
    session.allow_log_line(r"vantel-pantalla-WARNING \*\*: [0-9:.]+: the screen process ended by "
                           r"SIGKILL", "the test kills the new screen")
    os.kill(screen, signal.SIGKILL)
    session.wait_for(lambda: (lambda u, a: len(u) == 1 and not a and u[0] != screen and
                              _stat(u[0])[1] == parent)(*supervised_screens(group)),
                     scaled(REJOINED_WITHIN_S), "the crashed screen started again")


@pytest.mark.allow_log_line(*PARENT_GONE)
def test_a_launch_while_the_parent_is_gone_ends_with_one_shown_screen(session, servicio,
                                                                     tray_watcher):
    """A launch never hands over to a screen that goes on unsupervised: after the parent's kill a
    person starts the program again; one screen remains, supervised, its main window shown."""
    app, token = start_paired(session, servicio, tray_watcher)
    group = app.pid
    old = session.wait_for(lambda: screen_pid(app), 10, "the screen process", watch=app)
    os.kill(app.pid, signal.SIGKILL)
    app.proc.wait(5)
    session.allow_log_line(r"vantel-pantalla-WARNING \*\*: [0-9:.]+: (start failed: |the screen "
                           r"failed to start)", "a launch refused by the ending screen fails")
    launch = session.start_app()
    # The launch hands over to the screen started anew, or takes the name the old one left and
    # the new one hands over to it: either way one screen is left, supervised, and shown.

    def one_screen():
        under = [supervised_screens(g) for g in (group, launch.pid)]
        screens = [s for u, _ in under for s in u]
        alone = [s for _, a in under for s in a]
        return screens[0] if len(screens) == 1 and not alone and screens[0] != old else None

    session.wait_for(one_screen, scaled(REJOINED_WITHIN_S), "one screen under a running parent")
    win = session.window(MAIN_TITLE, timeout=10)
    session.wait_for(lambda: session.is_mapped(win), 15, "the main window shown for the launch")
    session.wait_for(lambda: len(live_tray_items(session, tray_watcher)) == 1, 10,
                     "one tray icon")
    session.stays(lambda: one_screen() is not None, 2, "one screen, supervised")


STALL_LIMIT_S = 60  # the supervisor's
STOPPED_FOR_S = STALL_LIMIT_S + 10


@pytest.mark.long
def test_a_stopped_and_resumed_tree_keeps_its_screen(session, servicio, tray_watcher):
    """The whole tree stopped longer than the stall limit (a debugger, a frozen cgroup) and
    resumed: the parent did not run either, so the screen is not taken for a wedged one; the same
    screen process carries on and serves."""
    app, token = start_paired(session, servicio, tray_watcher)
    screen = session.wait_for(lambda: screen_pid(app), 10, "the screen process", watch=app)
    app.signal_group(signal.SIGSTOP)
    try:
        def stopped():
            return _stat(app.pid)[0] == "T" and _stat(screen)[0] == "T"
        session.wait_for(stopped, 10, "the tree to stop")
        session.stays(stopped, STOPPED_FOR_S, "the tree stopped")
    finally:
        app.signal_group(signal.SIGCONT)
    resumed_at = time.monotonic()
    back = session.wait_for(
        lambda: next((p for p in servicio.peticiones("/espera")
                      if p.t_mono > resumed_at and p.token == token), None),
        scaled(30), "a wait after the resume", watch=app)
    print(f"online again {back.t_mono - resumed_at:.2f} s after the resume")
    session.stays(lambda: screen_pid(app) == screen, 5, "the same screen process")
    err = app.stderr()
    assert "has not answered" not in err and "the screen process ended" not in err, err[-3000:]


CGROUP_CPU = Path("/sys/fs/cgroup/cpu")


def cpu_cgroup(name: str, percent: int) -> Path:
    """A cgroup (v1) whose processes share `percent` % of one core, or a skip where the machine
    does not allow one."""
    group = CGROUP_CPU / name
    try:
        group.mkdir(exist_ok=True)
        (group / "cpu.cfs_period_us").write_text("100000")
        (group / "cpu.cfs_quota_us").write_text(str(percent * 1000))
    except OSError as e:
        pytest.skip(f"no cpu cgroup to hold the program to {percent} % of a core here: {e}")
    return group


def remove_cgroup(group: Path, session) -> None:
    def removed():
        try:
            group.rmdir()
        except FileNotFoundError:
            pass
        except OSError:
            return False
        return True
    session.wait_for(removed, 15, f"the cgroup {group.name} empty and removed")


@pytest.mark.long
@pytest.mark.parametrize("percent, online_within_s", [(5, 90), (10, 20)], ids=["5pc", "10pc"])
@pytest.mark.xdist_group("cgroup")  # one at a time: they share the machine's spare cores
def test_a_start_held_to_a_few_percent_of_a_core_comes_online_with_one_screen(
        session, servicio, tray_watcher, percent, online_within_s, binary):
    """An old shop PC at login: the whole program held to a few percent of one core. The page
    loads slowly but steadily; the page-load limit must not take that for a stuck load, so the
    first screen process comes online and is the only one."""
    group = cpu_cgroup(f"vantel-e2e-{os.getpid()}-{percent}", percent)
    try:
        start_dock(session)
        token = servicio.emitir_token()
        session.write_token(token)
        started_at = time.monotonic()
        app = session.start(["/bin/sh", "-c", 'echo $$ > "$0/cgroup.procs" && exec "$@"',
                             str(group), str(binary), "--oculto"],
                            name="vantel-fichaje-pc", clean_output=True)
        screens = set()

        def online():
            if (pid := screen_pid(app)) is not None:
                screens.add(pid)
            return next((p for p in servicio.peticiones("/espera") if p.token == token), None)

        first = session.wait_for(online, scaled(online_within_s) + 60,
                                 f"the first wait at {percent} % of a core", watch=app)
        took = first.t_mono - started_at
        print(f"online {took:.1f} s after the start at {percent} % of a core; screen processes "
              f"{sorted(screens)}")
        # How soon depends on the machine's other load as well (the quota is a ceiling): the
        # figure is printed; what is asserted is that nothing was ended on the way.
        assert len(screens) == 1, f"screen processes: {sorted(screens)}"
        err = app.stderr()
        for ended in ("ending the screen", "the screen process ended", "ending it"):
            assert ended not in err, err[-3000:]
    finally:
        if "app" in locals():
            app.stop()
        remove_cgroup(group, session)
