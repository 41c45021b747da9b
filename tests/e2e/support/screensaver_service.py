"""A stand-in for a desktop's org.freedesktop.ScreenSaver on the session bus: GetActive answers
whether the session is locked (set with the test-side method SetLocked(b)), Inhibit hands out
cookies and UnInhibit takes them back. Every call is printed on stdout as "METHOD args", so a
test reads what the program asked. Prints "READY" once the name is owned (locked if started
with --locked)."""

import sys

from gi.repository import Gio, GLib

NAME = "org.freedesktop.ScreenSaver"
PATH = "/org/freedesktop/ScreenSaver"
XML = """<node>
  <interface name="org.freedesktop.ScreenSaver">
    <method name="GetActive"><arg type="b" direction="out"/></method>
    <method name="Inhibit"><arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="u" direction="out"/></method>
    <method name="UnInhibit"><arg type="u" direction="in"/></method>
  </interface>
  <interface name="es.vantel.test.ScreenSaver">
    <method name="SetLocked"><arg type="b" direction="in"/></method>
  </interface>
</node>"""

state = {"locked": "--locked" in sys.argv[1:], "next_cookie": 41}


def on_call(conn, sender, path, iface, method, params, invocation):
    args = params.unpack()
    print(f"{method} {list(args)}", flush=True)
    if method == "GetActive":
        invocation.return_value(GLib.Variant("(b)", (state["locked"],)))
    elif method == "Inhibit":
        state["next_cookie"] += 1
        invocation.return_value(GLib.Variant("(u)", (state["next_cookie"],)))
    elif method == "UnInhibit":
        invocation.return_value(None)
    elif method == "SetLocked":
        state["locked"] = bool(args[0])
        invocation.return_value(None)
    else:
        invocation.return_dbus_error("org.freedesktop.DBus.Error.UnknownMethod", method)


def main():
    loop = GLib.MainLoop()
    node = Gio.DBusNodeInfo.new_for_xml(XML)

    def on_bus(conn, name):
        for iface in node.interfaces:
            conn.register_object(PATH, iface, on_call, None, None)

    Gio.bus_own_name(Gio.BusType.SESSION, NAME, Gio.BusNameOwnerFlags.DO_NOT_QUEUE, on_bus,
                     lambda conn, name: print("READY", flush=True), lambda conn, name: loop.quit())
    loop.run()
    sys.exit(1)


if __name__ == "__main__":
    main()
