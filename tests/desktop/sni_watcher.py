"""A test-side StatusNotifierWatcher: owns org.kde.StatusNotifierWatcher on a
private session-bus connection, records the items that register, and reads
and clicks their dbusmenu."""
import time

from gi.repository import Gio, GLib

WATCHER_XML = """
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
</node>
"""


class Watcher:
    def __init__(self):
        address = Gio.dbus_address_get_for_bus_sync(Gio.BusType.SESSION, None)
        flags = (Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT
                 | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION)
        self.connection = Gio.DBusConnection.new_for_address_sync(address, flags, None, None)
        self.items = []  # (bus name, object path)
        info = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML).interfaces[0]
        self.connection.register_object("/StatusNotifierWatcher", info, self._call, self._get, None)
        self._owned = False
        Gio.bus_own_name_on_connection(self.connection, "org.kde.StatusNotifierWatcher",
                                       Gio.BusNameOwnerFlags.NONE, self._acquired, None)
        self.pump_until(lambda: self._owned, 5)

    def _acquired(self, *_):
        self._owned = True

    def _call(self, connection, sender, path, interface, method, params, invocation):
        if method == "RegisterStatusNotifierItem":
            arg = params.unpack()[0]
            item = (sender, arg) if arg.startswith("/") else (arg, "/StatusNotifierItem")
            self.items.append(item)
        invocation.return_value(None)

    def _get(self, connection, sender, path, interface, prop):
        if prop == "RegisteredStatusNotifierItems":
            return GLib.Variant("as", [name + path for name, path in self.items])
        if prop == "IsStatusNotifierHostRegistered":
            return GLib.Variant("b", True)
        return GLib.Variant("i", 0)

    def pump_until(self, predicate, timeout):
        deadline = time.monotonic() + timeout
        context = GLib.MainContext.default()
        while time.monotonic() < deadline:
            while context.iteration(False):
                pass
            if predicate():
                return True
            time.sleep(0.02)
        return predicate()

    def wait_for_item(self, timeout=15, count=1):
        if not self.pump_until(lambda: len(self.items) >= count, timeout):
            raise AssertionError("no tray item registered")
        return self.items[count - 1]

    def _call_sync(self, item, path, interface, method, args, reply):
        return self.connection.call_sync(item[0], path, interface, method, args,
                                         GLib.VariantType(reply) if reply else None,
                                         Gio.DBusCallFlags.NONE, 5000, None)

    def properties(self, item):
        result = self._call_sync(item, item[1], "org.freedesktop.DBus.Properties", "GetAll",
                                 GLib.Variant("(s)", ("org.kde.StatusNotifierItem",)), "(a{sv})")
        return result.unpack()[0]

    def menu(self, item):
        """The top-level menu entries as (id, props) in menu order."""
        menu_path = self.properties(item)["Menu"]
        layout = self._call_sync(item, menu_path, "com.canonical.dbusmenu", "GetLayout",
                                 GLib.Variant("(iias)", (0, -1, [])), "(u(ia{sv}av))").unpack()
        children = layout[1][2]
        return [(child[0], child[1]) for child in children]

    def open_menu(self, item):
        """What a tray host sends as it opens the item's menu."""
        menu_path = self.properties(item)["Menu"]
        self._call_sync(item, menu_path, "com.canonical.dbusmenu", "AboutToShow", GLib.Variant("(i)", (0,)), "(b)")
        self._call_sync(item, menu_path, "com.canonical.dbusmenu", "Event",
                        GLib.Variant("(isvu)", (0, "opened", GLib.Variant("s", ""), 0)), None)

    def click(self, item, label):
        menu_path = self.properties(item)["Menu"]
        for entry_id, props in self.menu(item):
            if props.get("label") == label:
                self._call_sync(item, menu_path, "com.canonical.dbusmenu", "Event",
                                GLib.Variant("(isvu)", (entry_id, "clicked", GLib.Variant("s", ""), 0)), None)
                return
        raise AssertionError("no menu item labelled " + label)

    def close(self):
        self.connection.close_sync(None)
