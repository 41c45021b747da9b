"""A minimal StatusNotifierItem with a two-item dbusmenu, for testing the watcher stand-in.
Prints "clicked:<label>" when a menu item gets a "clicked" event."""

import sys

from gi.repository import Gio, GLib

ITEM_XML = """<node><interface name="org.kde.StatusNotifierItem">
  <property name="Id" type="s" access="read"/><property name="Title" type="s" access="read"/>
  <property name="Status" type="s" access="read"/><property name="Menu" type="o" access="read"/>
  <method name="Activate"><arg type="i" direction="in"/><arg type="i" direction="in"/></method>
</interface></node>"""
MENU_XML = """<node><interface name="com.canonical.dbusmenu">
  <method name="GetLayout"><arg type="i" direction="in"/><arg type="i" direction="in"/>
    <arg type="as" direction="in"/><arg type="u" direction="out"/>
    <arg type="(ia{sv}av)" direction="out"/></method>
  <method name="Event"><arg type="i" direction="in"/><arg type="s" direction="in"/>
    <arg type="v" direction="in"/><arg type="u" direction="in"/></method>
  <method name="AboutToShow"><arg type="i" direction="in"/><arg type="b" direction="out"/></method>
</interface></node>"""
ITEM_PATH = "/org/test/Item"
MENU_PATH = "/org/test/Menu"
# ids deliberately not 1, 2; one hidden item with the same label as a shown one would confuse
ITEMS = {7: {"label": "_Abrir"}, 9: {"label": "Salir"}, 11: {"label": "Oculto", "visible": False}}


def item_call(conn, sender, path, iface, method, params, inv):
    print(f"activate:{params.unpack()}", flush=True)
    inv.return_value(None)


def item_get(conn, sender, path, iface, prop):
    return {"Id": GLib.Variant("s", "bandeja"), "Title": GLib.Variant("s", "Demo"),
            "Status": GLib.Variant("s", "Active"), "Menu": GLib.Variant("o", MENU_PATH)}[prop]


def menu_call(conn, sender, path, iface, method, params, inv):
    if method == "GetLayout":
        children = []
        for ident, props in ITEMS.items():
            p = {k: GLib.Variant("b" if isinstance(v, bool) else "s", v) for k, v in props.items()}
            children.append(GLib.Variant("(ia{sv}av)", (ident, p, [])))
        root = (0, {"children-display": GLib.Variant("s", "submenu")}, children)
        inv.return_value(GLib.Variant("(u(ia{sv}av))", (3, root)))
    elif method == "Event":
        ident, kind, _data, _ts = params.unpack()
        print(f"{kind}:{ITEMS[ident]['label']}", flush=True)
        inv.return_value(None)
    else:
        inv.return_value(GLib.Variant("(b)", (False,)))


bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
bus.register_object(ITEM_PATH, Gio.DBusNodeInfo.new_for_xml(ITEM_XML).interfaces[0], item_call,
                    item_get, None)
bus.register_object(MENU_PATH, Gio.DBusNodeInfo.new_for_xml(MENU_XML).interfaces[0], menu_call,
                    None, None)
bus.call_sync("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
              "org.kde.StatusNotifierWatcher", "RegisterStatusNotifierItem",
              GLib.Variant("(s)", (ITEM_PATH,)), None, 0, 5000, None)
print("registered", flush=True)
GLib.MainLoop().run()
sys.exit(0)
