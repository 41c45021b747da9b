"""A panel stand-in: a dock window in the top-left corner. The test sets its
_NET_WM_STRUT_PARTIAL with xprop, so the work area differs from the monitor's area.

Prints "started" once the window is shown."""

import sys

import gi

gi.require_version("Gdk", "3.0")
gi.require_version("Gtk", "3.0")
from gi.repository import Gdk, Gtk  # noqa: E402

win = Gtk.Window(title="e2e dock")
win.set_type_hint(Gdk.WindowTypeHint.DOCK)
win.set_default_size(60, 40)
win.move(0, 0)
win.show_all()
print("started", flush=True)
Gtk.main()
sys.exit(0)
