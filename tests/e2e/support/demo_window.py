"""A tiny GTK program the harness tests itself against (no dependency on the real program).

--title T --size WxH [--fixed] [--hidden T2] [--hide-on-close]: one window with a text field;
Enter prints "typed:<text>"; a second window titled T2 is realised but never shown."""

import argparse
import sys

import gi

gi.require_version("Gtk", "3.0")
from gi.repository import Gtk  # noqa: E402

ap = argparse.ArgumentParser()
ap.add_argument("--title", required=True)
ap.add_argument("--size", default="400x300")
ap.add_argument("--fixed", action="store_true")
ap.add_argument("--hidden")
ap.add_argument("--hide-on-close", action="store_true")
ap.add_argument("--flash-hidden-after", type=int, default=0)
a = ap.parse_args()

w, h = (int(v) for v in a.size.split("x"))
win = Gtk.Window(title=a.title)
win.set_default_size(w, h)
win.set_resizable(not a.fixed)
win.set_position(Gtk.WindowPosition.CENTER)
entry = Gtk.Entry()
entry.connect("activate", lambda e: print(f"typed:{e.get_text()}", flush=True))
win.add(entry)
if a.hide_on_close:
    win.connect("delete-event", lambda *_: win.hide_on_delete())
else:
    win.connect("delete-event", Gtk.main_quit)
if a.hidden:
    hidden = Gtk.Window(title=a.hidden)
    hidden.realize()
    if a.flash_hidden_after:
        from gi.repository import GLib

        def on_map(*_):
            hidden.hide()  # as soon as the server has mapped it
            print("flashed", flush=True)
            return False

        def flash():
            hidden.connect("map-event", on_map)
            hidden.show()
            return False

        GLib.timeout_add(a.flash_hidden_after, flash)
win.show_all()
print("started", flush=True)
Gtk.main()
sys.exit(0)
