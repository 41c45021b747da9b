"""A stand-in for the desktop's org.kde.StatusNotifierWatcher, run as a helper process on a test's
session bus. It owns the watcher name, accepts every RegisterStatusNotifierItem and remembers it.

Besides the watcher interface it serves es.vantel.test.Watcher.Registrations() -> a(sss): one
(sender, service, path) per registration, in arrival order, so a test can read what registered.

Prints "READY" on stdout once the name is owned. With --refuse-first, the first
RegisterStatusNotifierItem is answered with an error and not remembered, as a tray that missed
an item would."""

import sys

from gi.repository import Gio, GLib

WATCHER = "org.kde.StatusNotifierWatcher"
PATH = "/StatusNotifierWatcher"
XML = """
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
  <interface name="es.vantel.test.Watcher">
    <method name="Registrations"><arg type="a(sss)" direction="out"/></method>
  </interface>
</node>
"""

registrations = []  # (sender, service, path)
refusals_left = 1 if "--refuse-first" in sys.argv[1:] else 0


def item_key(service, path):
    return service + path


def on_call(conn, sender, path, iface, method, params, invocation):
    global refusals_left
    if method == "RegisterStatusNotifierItem" and refusals_left > 0:
        refusals_left -= 1
        invocation.return_dbus_error("org.freedesktop.DBus.Error.Failed", "not now")
    elif method == "RegisterStatusNotifierItem":
        arg = params.unpack()[0]
        if arg.startswith("/"):
            service, obj = sender, arg
        else:
            service, obj = arg, "/StatusNotifierItem"
        registrations.append((sender, service, obj))
        invocation.return_value(None)
        conn.emit_signal(None, PATH, WATCHER, "StatusNotifierItemRegistered",
                         GLib.Variant("(s)", (item_key(service, obj),)))
    elif method == "RegisterStatusNotifierHost":
        invocation.return_value(None)
    elif method == "Registrations":
        invocation.return_value(GLib.Variant("(a(sss))", (registrations,)))
    else:
        invocation.return_dbus_error("org.freedesktop.DBus.Error.UnknownMethod", method)


def on_get(conn, sender, path, iface, prop):
    if prop == "RegisteredStatusNotifierItems":
        return GLib.Variant("as", [item_key(s, p) for _, s, p in registrations])
    if prop == "IsStatusNotifierHostRegistered":
        return GLib.Variant("b", True)
    if prop == "ProtocolVersion":
        return GLib.Variant("i", 0)
    return None


def main():
    loop = GLib.MainLoop()
    node = Gio.DBusNodeInfo.new_for_xml(XML)

    def on_bus(conn, name):
        for iface in node.interfaces:
            conn.register_object(PATH, iface, on_call, on_get, None)

    def on_name(conn, name):
        print("READY", flush=True)

    def on_lost(conn, name):
        print(f"lost the name {name}", file=sys.stderr, flush=True)
        loop.quit()

    Gio.bus_own_name(Gio.BusType.SESSION, WATCHER, Gio.BusNameOwnerFlags.DO_NOT_QUEUE,
                     on_bus, on_name, on_lost)
    loop.run()
    sys.exit(1)


if __name__ == "__main__":
    main()
