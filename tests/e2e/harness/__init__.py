"""End-to-end harness: isolated X desktops, X11 readers and a tray watcher stand-in."""

from .build_config import BuiltService, built_service, cmake_cache_value
from .processes import NewChildWatch, screen_pid, web_processes
from .session import SCREEN, App, Session
from .tray import MenuNode, Registration, TrayItem, TrayWatcher
from .waiting import NotReady, scaled, stays, wait_for
from .x11 import MapWatch

__all__ = ["BuiltService", "built_service", "cmake_cache_value", "NewChildWatch", "screen_pid",
           "web_processes", "SCREEN", "App", "Session",
           "MenuNode", "Registration", "TrayItem", "TrayWatcher", "NotReady", "scaled", "stays",
           "wait_for", "MapWatch"]
