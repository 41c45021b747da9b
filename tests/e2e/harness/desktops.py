"""Real desktop shells with a StatusNotifier host, run headless in a test's session: GNOME Shell
(X11, with the AppIndicator extension) and xfce4-panel (with its systray plugin). Each owns
org.kde.StatusNotifierWatcher on the session bus, as on a real desktop; `host.items()` reads its
RegisteredStatusNotifierItems and `host.item_of(pid)` finds the item a process registered.

See tests/e2e/README.md ("Real tray hosts") for what each needs."""

from __future__ import annotations

import shutil
from pathlib import Path
from typing import Optional

from gi.repository import GLib

from .tray import WATCHER, WATCHER_PATH, Registration, TrayItem

GNOME_EXTENSION = "ubuntu-appindicators@ubuntu.com"
GNOME_EXTENSION_DIR = Path("/usr/share/gnome-shell/extensions") / GNOME_EXTENSION
XFCONFD = Path("/usr/lib/x86_64-linux-gnu/xfce4/xfconf/xfconfd")

# One panel along the top with the systray plugin alone (it hosts StatusNotifierItems too).
_XFCE_PANEL = """<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-panel" version="1.0">
  <property name="configver" type="int" value="2"/>
  <property name="panels" type="array">
    <value type="int" value="1"/>
    <property name="panel-1" type="empty">
      <property name="position" type="string" value="p=6;x=0;y=0"/>
      <property name="length" type="uint" value="100"/>
      <property name="position-locked" type="bool" value="true"/>
      <property name="size" type="uint" value="30"/>
      <property name="plugin-ids" type="array"><value type="int" value="1"/></property>
    </property>
  </property>
  <property name="plugins" type="empty">
    <property name="plugin-1" type="string" value="systray"/>
  </property>
</channel>
"""


def gnome_shell_missing() -> Optional[str]:
    """Why GNOME Shell with the AppIndicator extension cannot run here (None when it can)."""
    if not shutil.which("gnome-shell"):
        return "gnome-shell is not installed"
    if not GNOME_EXTENSION_DIR.is_dir():
        return "gnome-shell-extension-appindicator is not installed"
    return None


def xfce_panel_missing() -> Optional[str]:
    if not shutil.which("xfce4-panel"):
        return "xfce4-panel is not installed"
    if not XFCONFD.is_file():
        return "xfconf is not installed"
    return None


class TrayHost:
    """A desktop's tray host running in the session."""

    def __init__(self, session, process, app_env: dict[str, str]):
        self.session = session
        self.process = process
        # What the desktop gives its programs besides the session's own environment.
        self.app_env = app_env

    def wait_ready(self, timeout: float = 60) -> None:
        self.session.wait_for(lambda: self.session.name_owner(WATCHER), timeout,
                              f"{self.process.name} to own {WATCHER}", interval=0.2,
                              watch=self.process)

    def items(self) -> list[str]:
        """The watcher's RegisteredStatusNotifierItems, as the host lists them."""
        try:
            reply = self.session.bus.call_sync(
                WATCHER, WATCHER_PATH, "org.freedesktop.DBus.Properties", "Get",
                GLib.Variant("(ss)", (WATCHER, "RegisteredStatusNotifierItems")),
                GLib.VariantType("(v)"), 0, 5000, None)
        except GLib.Error as e:
            raise AssertionError(f"the tray host did not answer: {e.message}") from e
        return list(reply.unpack()[0])

    def pid_of(self, bus_name: str) -> Optional[int]:
        try:
            reply = self.session.bus.call_sync(
                "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                "GetConnectionUnixProcessID", GLib.Variant("(s)", (bus_name,)),
                GLib.VariantType("(u)"), 0, 5000, None)
        except GLib.Error:
            return None
        return reply.unpack()[0]

    def entries_of(self, pid: int) -> list[str]:
        """The listed entries whose bus name belongs to process `pid`."""
        found = []
        for entry in self.items():
            name = entry.split("@", 1)[0].split("/", 1)[0]
            if self.pid_of(name) == pid:
                found.append(entry)
        return found

    def item_of(self, pid: int) -> Optional[TrayItem]:
        """The one item process `pid` has listed (None when it has none; fails on several)."""
        entries = self.entries_of(pid)
        if not entries:
            return None
        assert len(entries) == 1, f"the host lists several items of pid {pid}: {entries}"
        entry = entries[0]
        cut = min(i for i in (entry.find("@"), entry.find("/"), len(entry)) if i >= 0)
        name, path = entry[:cut], entry[cut:].lstrip("@") or "/StatusNotifierItem"
        return TrayItem(self.session.bus, Registration(name, name, path))


def start_gnome_shell(session) -> TrayHost:
    """GNOME Shell as an X11 window manager and compositor on the session's Xvfb, with the
    AppIndicator extension enabled through a settings key file, and a stand-in system bus (its
    login-manager code fails without one). Open the session with no_window_manager."""
    system_bus = session.start_bus_daemon("system_bus", "system")
    settings = session.config_home / "glib-2.0" / "settings"
    settings.mkdir(parents=True, exist_ok=True)
    (settings / "keyfile").write_text(
        "[org/gnome/shell]\n"
        f"enabled-extensions=['{GNOME_EXTENSION}']\n"
        "disable-user-extensions=false\n"
        "welcome-dialog-last-shown-version='999'\n")
    desktop = {"XDG_CURRENT_DESKTOP": "GNOME", "XDG_SESSION_TYPE": "x11",
               "DBUS_SYSTEM_BUS_ADDRESS": system_bus}
    env = session.env
    env.update(desktop)
    env["GSETTINGS_BACKEND"] = "keyfile"
    shell = session.start_service(["gnome-shell", "--x11", "--replace"], "gnome-shell", env=env)
    host = TrayHost(session, shell, desktop)
    host.wait_ready()
    session.wait_for(lambda: session.wm_check_window(), 30,
                     "GNOME Shell to manage the windows", watch=shell)
    # It starts in the overview, where no window has the focus; a person leaves it first.
    session.wait_for(lambda: "GNOME Shell started" in shell.stderr(), 60,
                     "GNOME Shell to finish starting", interval=0.2, watch=shell)
    session.wait_for(lambda: _leave_overview(session), 30, "GNOME Shell to leave its overview",
                     interval=0.5, watch=shell)
    return host


def _leave_overview(session) -> bool:
    shell = ("org.gnome.Shell", "/org/gnome/Shell", "org.freedesktop.DBus.Properties")
    try:
        active = session.bus.call_sync(
            *shell, "Get", GLib.Variant("(ss)", ("org.gnome.Shell", "OverviewActive")),
            GLib.VariantType("(v)"), 0, 5000, None).unpack()[0]
        if active:
            session.bus.call_sync(
                *shell, "Set",
                GLib.Variant("(ssv)", ("org.gnome.Shell", "OverviewActive",
                                       GLib.Variant("b", False))), None, 0, 5000, None)
        return not active
    except GLib.Error:
        return False


def start_xfce_panel(session) -> TrayHost:
    """xfce4-panel with one panel holding the systray plugin, and xfconfd serving its settings
    (started by hand: the session bus activates nothing)."""
    channels = session.config_home / "xfce4" / "xfconf" / "xfce-perchannel-xml"
    channels.mkdir(parents=True, exist_ok=True)
    (channels / "xfce4-panel.xml").write_text(_XFCE_PANEL)
    xfconfd = session.start_service([str(XFCONFD)], "xfconfd")
    session.wait_for(lambda: session.name_owner("org.xfce.Xfconf"), 20, "xfconfd on the bus",
                     watch=xfconfd)
    panel = session.start_service(["xfce4-panel"], "xfce4-panel")
    host = TrayHost(session, panel, {"XDG_CURRENT_DESKTOP": "XFCE"})
    host.wait_ready()
    return host
