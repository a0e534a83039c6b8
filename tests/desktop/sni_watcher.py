"""A test-side StatusNotifierWatcher: owns org.kde.StatusNotifierWatcher on a
private session-bus connection, records the items that register, and reads
and clicks their dbusmenu. Its host can come and go as a desktop's does: the
host unregisters (the watcher stays), or the whole watcher drops its name for
a moment, as GNOME's AppIndicator extension does while the screen is locked."""
import threading
import time

from gi.repository import Gio, GLib

from session_bus import private_connection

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
    <signal name="StatusNotifierHostUnregistered"/>
  </interface>
</node>
"""


class Watcher:
    """Serves on a thread of its own with its own main context, so that the
    program's calls (a property read, a registration) are answered while a
    test waits on something else."""

    def __init__(self, host=True):
        self.host = host
        self.items = []  # (bus name, object path)
        self._lock = threading.Lock()
        self._owned = threading.Event()
        self._context = GLib.MainContext.new()
        self._loop = GLib.MainLoop.new(self._context, False)
        started = threading.Event()
        self._thread = threading.Thread(target=self._serve, args=(started,), daemon=True)
        self._thread.start()
        if not started.wait(10):
            raise AssertionError("the watcher never connected")
        self._own()

    def _serve(self, started):
        self._context.push_thread_default()
        self.connection = private_connection()
        info = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML).interfaces[0]
        self.connection.register_object("/StatusNotifierWatcher", info, self._call, self._get, None)
        started.set()
        self._loop.run()
        self._context.pop_thread_default()

    def _in_loop(self, function):
        """Runs `function` on the serving thread and returns its result."""
        done = threading.Event()
        result = []

        def run():
            result.append(function())
            done.set()
            return False

        self._context.invoke_full(GLib.PRIORITY_DEFAULT, run)
        if not done.wait(10):
            raise AssertionError("the watcher's thread did not answer")
        return result[0]

    def _own(self):
        self._owned.clear()
        self._owner_id = self._in_loop(lambda: Gio.bus_own_name_on_connection(
            self.connection, "org.kde.StatusNotifierWatcher", Gio.BusNameOwnerFlags.NONE, self._acquired, None))
        if not self._owned.wait(5):
            raise AssertionError("the watcher's name was not acquired")

    def _acquired(self, *_):
        self._owned.set()

    def _emit(self, signal):
        self.connection.emit_signal(None, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher", signal, None)
        self.connection.flush_sync(None)

    def register_host(self):
        self.host = True
        self._emit("StatusNotifierHostRegistered")

    def unregister_host(self):
        self.host = False
        self._emit("StatusNotifierHostUnregistered")

    def drop_name(self):
        """The watcher goes away; its items with it."""
        self._in_loop(lambda: Gio.bus_unown_name(self._owner_id))
        self.connection.flush_sync(None)
        with self._lock:
            self.items = []

    def blink(self, items, away=0.05):
        """Drops the name for `away` seconds, as a lock screen does, takes it
        again and waits for `items` items to have registered again. Returns
        how long the name was gone as this side saw it: the blink must stay
        well within the time a change must last to count, however slowly a
        loaded machine runs the calls around the pause."""
        started = time.monotonic()
        self.drop_name()
        time.sleep(away)
        self._own()
        gone = time.monotonic() - started
        self.wait_for_item(count=items)
        return gone

    def _call(self, connection, sender, path, interface, method, params, invocation):
        if method == "RegisterStatusNotifierItem":
            arg = params.unpack()[0]
            item = (sender, arg) if arg.startswith("/") else (arg, "/StatusNotifierItem")
            with self._lock:
                self.items.append(item)
        invocation.return_value(None)

    def _get(self, connection, sender, path, interface, prop):
        if prop == "RegisteredStatusNotifierItems":
            return GLib.Variant("as", [name + path for name, path in self.items])
        if prop == "IsStatusNotifierHostRegistered":
            return GLib.Variant("b", self.host)
        return GLib.Variant("i", 0)

    def pump_until(self, predicate, timeout):
        """Waits for `predicate`; the serving thread answers meanwhile."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if predicate():
                return True
            time.sleep(0.02)
        return predicate()

    def wait_for_item(self, timeout=15, count=1):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with self._lock:
                if len(self.items) >= count:
                    return self.items[count - 1]
            time.sleep(0.02)
        raise AssertionError("no tray item registered")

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
        def stop():
            self.connection.close_sync(None)
            self._loop.quit()

        self._in_loop(stop)
        self._thread.join(10)
