"""Test side of the tray: start the StatusNotifierWatcher stand-in, read the registered item's
properties and drive its com.canonical.dbusmenu menu."""

from __future__ import annotations

from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Optional

from gi.repository import GLib

from .waiting import NotReady

SERVICE_SCRIPT = Path(__file__).with_name("sni_watcher_service.py")
WATCHER = "org.kde.StatusNotifierWatcher"
WATCHER_PATH = "/StatusNotifierWatcher"
ITEM_IFACE = "org.kde.StatusNotifierItem"
MENU_IFACE = "com.canonical.dbusmenu"


def visible_label(label: str) -> str:
    """A dbusmenu label as shown: '_' marks a mnemonic, '__' is a literal underscore."""
    return label.replace("__", "\0").replace("_", "").replace("\0", "_")


@dataclass
class Registration:
    sender: str
    service: str
    path: str


@dataclass
class MenuNode:
    id: int
    props: dict[str, Any]
    children: list["MenuNode"] = field(default_factory=list)

    @property
    def label(self) -> Optional[str]:
        label = self.props.get("label")
        return visible_label(label) if label is not None else None

    @property
    def visible(self) -> bool:
        return bool(self.props.get("visible", True))  # dbusmenu default: visible

    @property
    def enabled(self) -> bool:
        return bool(self.props.get("enabled", True))

    @property
    def type(self) -> str:
        return self.props.get("type", "standard")

    def walk(self):
        yield self
        for c in self.children:
            yield from c.walk()


def _node(value) -> MenuNode:
    ident, props, children = value
    return MenuNode(ident, dict(props), [_node(c) for c in children])


class TrayItem:
    """The StatusNotifierItem one program registered."""

    def __init__(self, bus, registration: Registration):
        self.bus = bus
        self.registration = registration
        self.service = registration.service
        self.path = registration.path

    def _call(self, path, iface, method, args, reply_type, timeout_ms=5000):
        try:
            return self.bus.call_sync(self.service, path, iface, method, args,
                                      GLib.VariantType(reply_type) if reply_type else None,
                                      0, timeout_ms, None)
        except GLib.Error as e:
            raise NotReady(f"{iface}.{method} on {self.service}{path}: {e.message}") from e

    def prop(self, name: str) -> Any:
        """One org.kde.StatusNotifierItem property, unpacked."""
        reply = self._call(self.path, "org.freedesktop.DBus.Properties", "Get",
                           GLib.Variant("(ss)", (ITEM_IFACE, name)), "(v)")
        return reply.unpack()[0]

    def props(self) -> dict[str, Any]:
        reply = self._call(self.path, "org.freedesktop.DBus.Properties", "GetAll",
                           GLib.Variant("(s)", (ITEM_IFACE,)), "(a{sv})")
        return reply.unpack()[0]

    @property
    def id(self) -> str:
        return self.prop("Id")

    @property
    def title(self) -> str:
        return self.prop("Title")

    @property
    def status(self) -> str:
        return self.prop("Status")

    @property
    def menu_path(self) -> str:
        return self.prop("Menu")

    def activate(self, x: int = 0, y: int = 0) -> None:
        """What a tray host sends on a left click (items of the indicator kind may refuse it)."""
        self._call(self.path, ITEM_IFACE, "Activate", GLib.Variant("(ii)", (x, y)), None)

    def layout(self, about_to_show: bool = True) -> MenuNode:
        """The whole menu tree (com.canonical.dbusmenu.GetLayout(0, -1, []))."""
        path = self.menu_path
        if about_to_show:  # what a host does before it opens the menu; errors don't matter
            try:
                self._call(path, MENU_IFACE, "AboutToShow", GLib.Variant("(i)", (0,)), "(b)")
            except NotReady:
                pass
        reply = self._call(path, MENU_IFACE, "GetLayout",
                           GLib.Variant("(iias)", (0, -1, [])), "(u(ia{sv}av))")
        _revision, root = reply.unpack()
        return _node(root)

    def menu_items(self) -> list[MenuNode]:
        """Every item below the root, in menu order (depth first)."""
        return list(self.layout().walk())[1:]

    def find_menu_item(self, label: str) -> Optional[MenuNode]:
        """The one item whose shown label is `label` (None if absent; fails if several)."""
        found = [n for n in self.menu_items() if n.label == label]
        if len(found) > 1:
            raise AssertionError(f"{len(found)} tray menu items labelled {label!r}")
        return found[0] if found else None

    def click(self, label: str) -> MenuNode:
        """Sends Event(id, "clicked", <"">, 0) for the visible item labelled `label`."""
        item = self.find_menu_item(label)
        if item is None:
            raise AssertionError(f"no tray menu item labelled {label!r}; labels: "
                                 f"{[n.label for n in self.menu_items()]}")
        if not item.visible:
            raise AssertionError(f"tray menu item {label!r} is not visible")
        try:
            self._call(self.menu_path, MENU_IFACE, "Event",
                       GLib.Variant("(isvu)", (item.id, "clicked", GLib.Variant("s", ""), 0)),
                       None)
        except NotReady as e:
            # An item that ends the program (Salir) may leave before it answers: the event was
            # delivered all the same.
            if "NoReply" not in str(e.__cause__):
                raise
        return item


class TrayWatcher:
    """The watcher stand-in of one session (the `tray_watcher` fixture)."""

    def __init__(self, session, refuse_first: bool = False):
        self.session = session
        argv = [__import__("sys").executable, str(SERVICE_SCRIPT)]
        if refuse_first:
            argv.append("--refuse-first")
        self.app = session.start_service(argv, "sni-watcher")
        session.wait_for(lambda: "READY" in self.app.stdout(), 20,
                         "the StatusNotifierWatcher stand-in to own its name", watch=self.app)

    def registrations(self) -> list[Registration]:
        try:
            reply = self.session.bus.call_sync(
                WATCHER, WATCHER_PATH, "es.vantel.test.Watcher", "Registrations", None,
                GLib.VariantType("(a(sss))"), 0, 5000, None)
        except GLib.Error as e:
            raise AssertionError(f"watcher stand-in did not answer: {e.message}; stderr: "
                                 f"{self.app.stderr()}") from e
        return [Registration(*r) for r in reply.unpack()[0]]

    def wait_item(self, timeout: float = 20, watch=None) -> TrayItem:
        """Waits for the first registration and returns its item."""
        regs = self.session.wait_for(self.registrations, timeout,
                                     "a StatusNotifierItem to register with the watcher",
                                     watch=watch)
        return TrayItem(self.session.bus, regs[0])

    def items(self) -> list[TrayItem]:
        return [TrayItem(self.session.bus, r) for r in self.registrations()]
