#!/usr/bin/python3
"""A panel that shows tray icons the StatusNotifierItem way, as GNOME's AppIndicator
extension and KDE Plasma do: it owns org.kde.StatusNotifierWatcher on the session bus,
is its own host, and for the first item that registers reads the item's properties and
its menu (com.canonical.dbusmenu GetLayout), writes them as JSON to OUT, then clicks the
menu's first row (the status item) and keeps serving until it is ended.

Usage: status_notifier_host.py OUT
"""
import json
import os
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

WATCHER = "org.kde.StatusNotifierWatcher"
ITEM = "org.kde.StatusNotifierItem"
MENU = "com.canonical.dbusmenu"
PROPERTIES = "org.freedesktop.DBus.Properties"


def plain(value):
    """D-Bus values as JSON values."""
    if isinstance(value, (dbus.Array, list)):
        return [plain(v) for v in value]
    if isinstance(value, (dbus.Struct, tuple)):
        return [plain(v) for v in value]
    if isinstance(value, dbus.Dictionary):
        return {str(k): plain(v) for k, v in value.items()}
    if isinstance(value, dbus.Boolean):
        return bool(value)
    if isinstance(value, (dbus.Byte, dbus.Int16, dbus.Int32, dbus.Int64, dbus.UInt16,
                          dbus.UInt32, dbus.UInt64)):
        return int(value)
    return str(value)


def rows(layout):
    _, _, children = layout
    for child in children:
        ident, props, _ = child
        yield {"id": int(ident), "type": str(props.get("type", "standard")),
               "label": str(props.get("label", ""))}


class Watcher(dbus.service.Object):
    def __init__(self, bus, out):
        super().__init__(bus, "/StatusNotifierWatcher")
        self.bus = bus
        self.out = out
        self.items = []

    @dbus.service.method(WATCHER, in_signature="s", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        # An item names its bus name, or only its object path on the sender's name.
        name, path = (sender, service) if service.startswith("/") else (service, "/StatusNotifierItem")
        self.items.append(name + path)
        self.StatusNotifierItemRegistered(name + path)
        if len(self.items) == 1:
            GLib.idle_add(self.show_item, name, path)

    @dbus.service.method(WATCHER, in_signature="s")
    def RegisterStatusNotifierHost(self, service):
        self.StatusNotifierHostRegistered()

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemRegistered(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="")
    def StatusNotifierHostRegistered(self):
        pass

    def properties(self):
        return {
            "RegisteredStatusNotifierItems": dbus.Array(self.items, signature="s"),
            "IsStatusNotifierHostRegistered": dbus.Boolean(True),
            "ProtocolVersion": dbus.Int32(0),
        }

    @dbus.service.method(PROPERTIES, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        return self.properties()[name]

    @dbus.service.method(PROPERTIES, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return self.properties()

    # Qt reads the watcher's properties through introspection, as a real panel offers it;
    # dbus-python lists only methods and signals by itself.
    @dbus.service.method(dbus.INTROSPECTABLE_IFACE, in_signature="", out_signature="s",
                         path_keyword="object_path", connection_keyword="connection")
    def Introspect(self, object_path, connection):
        xml = super().Introspect(object_path, connection)
        declared = "".join('<property name="%s" type="%s" access="read"/>' % (name, kind)
                           for name, kind in (("RegisteredStatusNotifierItems", "as"),
                                              ("IsStatusNotifierHostRegistered", "b"),
                                              ("ProtocolVersion", "i")))
        opening = '<interface name="%s">' % WATCHER
        return xml.replace(opening, opening + declared, 1)

    def show_item(self, name, path):
        item = self.bus.get_object(name, path)
        props = item.GetAll(ITEM, dbus_interface=PROPERTIES)
        menu = self.bus.get_object(name, props["Menu"])
        _, layout = menu.GetLayout(0, -1, dbus.Array([], signature="s"), dbus_interface=MENU)
        menu_rows = list(rows(layout))
        pixmaps = props.get("IconPixmap", [])
        report = {
            "id": plain(props.get("Id", "")),
            "title": plain(props.get("Title", "")),
            "tooltip": plain(props.get("ToolTip", ["", [], "", ""]))[2],
            "pixmaps": [[int(w), int(h), len(data)] for w, h, data in pixmaps],
            "menu": menu_rows,
        }
        with open(self.out + ".part", "w", encoding="utf-8") as f:
            json.dump(report, f, ensure_ascii=False, indent=1)
        os.rename(self.out + ".part", self.out)
        first = next(r for r in menu_rows if r["type"] != "separator")
        menu.Event(dbus.Int32(first["id"]), "clicked", dbus.Int32(0), dbus.UInt32(0),
                   dbus_interface=MENU)
        return False


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    watcher = Watcher(bus, sys.argv[1])
    # The host and the watcher are one program here, as in GNOME's extension.
    host_name = dbus.service.BusName("org.kde.StatusNotifierHost-%d" % os.getpid(), bus)
    name = dbus.service.BusName(WATCHER, bus, do_not_queue=True)
    watcher.StatusNotifierHostRegistered()
    GLib.MainLoop().run()
    del host_name, name


if __name__ == "__main__":
    main()
