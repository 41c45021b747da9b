"""Start at login: the autostart entry written on first start, and the marker that stops it
being written again."""

import os
import subprocess
from pathlib import Path

import pytest

PRODUCT = "Vantel Fichaje Pantalla"


def entry_path(session) -> Path:
    # Under HOME, whatever XDG_CONFIG_HOME says.
    return session.home / ".config" / "autostart" / f"{PRODUCT}.desktop"


def marker_path(session) -> Path:
    return session.app_data_dir / "autoarranque.ok"


def start_and_wait_for_tray(session, tray_watcher, *args, env_extra=None):
    """Starts the program and waits until it has its tray item, which comes after the
    start-at-login check in the start-up step."""
    before = len(tray_watcher.registrations())
    app = session.start_app(*args, env_extra=env_extra)
    session.wait_for(lambda: len(tray_watcher.registrations()) > before, 30,
                     "the program to create its tray item", watch=app)
    return app


def stop(session, app):
    app.stop()
    session.wait_for(lambda: session.name_owner("es.vantel.fichaje.pantalla.SingleInstance")
                     is None, 10, "the single-instance name to be released")


def expected_entry(exec_line: str) -> str:
    return "\n".join([
        "[Desktop Entry]",
        "Type=Application",
        "Version=1.0",
        f"Name={PRODUCT}",
        f"Comment={PRODUCT} startup script",
        f"Exec={exec_line}",
        "StartupNotify=false",
        "Terminal=false",
    ])


@pytest.mark.parametrize("appimage, exec_path", [
    (None, None),  # the running executable
    ("/opt/Vantel Apps/fichaje 100%.AppImage", '"/opt/Vantel Apps/fichaje 100%%.AppImage"'),
], ids=["executable", "appimage-with-space-and-percent"])
def test_first_start_writes_entry_and_marker(session, tray_watcher, binary, appimage, exec_path):
    env = {"APPIMAGE": appimage} if appimage else None
    start_and_wait_for_tray(session, tray_watcher, env_extra=env)

    entry = entry_path(session)
    assert entry.is_file()
    if exec_path is None:
        exec_path = os.path.realpath(binary)
        assert " " not in exec_path and "%" not in exec_path
    assert entry.read_bytes() == expected_entry(f"{exec_path} --oculto").encode()
    assert marker_path(session).read_bytes() == b"1"
    assert not (session.config_home / "autostart").exists()

    check = subprocess.run(["desktop-file-validate", str(entry)], capture_output=True, text=True,
                           timeout=30)
    assert check.returncode == 0 and check.stdout.strip() == "", check.stdout + check.stderr


def test_marker_keeps_a_deleted_entry_deleted(session, tray_watcher):
    app = start_and_wait_for_tray(session, tray_watcher)
    assert entry_path(session).is_file() and marker_path(session).is_file()
    stop(session, app)

    # The user removes the entry; a later start with the marker present leaves it removed.
    entry_path(session).unlink()
    app = start_and_wait_for_tray(session, tray_watcher, "--oculto")
    assert not entry_path(session).exists()
    assert marker_path(session).read_bytes() == b"1"
    stop(session, app)

    # Without the marker the next start registers again.
    marker_path(session).unlink()
    start_and_wait_for_tray(session, tray_watcher)
    assert entry_path(session).is_file()
    assert marker_path(session).read_bytes() == b"1"
