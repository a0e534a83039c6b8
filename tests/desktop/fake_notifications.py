"""A test-side org.freedesktop.Notifications on the private session bus: the
service a desktop without its own notification API offers, and the one GLib's
GNotification speaks to outside a sandbox. Records every Notify and
CloseNotification, and presses a notification's button by sending
ActionInvoked, as a notification bubble does."""
import threading

from gi.repository import Gio, GLib

from session_bus import private_connection

NOTIFICATIONS_XML = """
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg name="app_name" type="s" direction="in"/>
      <arg name="replaces_id" type="u" direction="in"/>
      <arg name="app_icon" type="s" direction="in"/>
      <arg name="summary" type="s" direction="in"/>
      <arg name="body" type="s" direction="in"/>
      <arg name="actions" type="as" direction="in"/>
      <arg name="hints" type="a{sv}" direction="in"/>
      <arg name="expire_timeout" type="i" direction="in"/>
      <arg name="id" type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg name="id" type="u" direction="in"/></method>
    <method name="GetCapabilities"><arg name="caps" type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg name="name" type="s" direction="out"/>
      <arg name="vendor" type="s" direction="out"/>
      <arg name="version" type="s" direction="out"/>
      <arg name="spec_version" type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg name="id" type="u"/><arg name="reason" type="u"/></signal>
    <signal name="ActionInvoked"><arg name="id" type="u"/><arg name="action_key" type="s"/></signal>
  </interface>
</node>
"""


class Notifications:
    """Serves on a thread of its own with its own main context, so tests can
    wait on it without pumping anything."""

    def __init__(self):
        self.notified = []  # dicts: id, summary, body, buttons {label: key}, sender
        self.closed = []    # ids
        self._next_id = 1
        self._lock = threading.Condition()
        self._ready = threading.Event()
        self._context = GLib.MainContext.new()
        self._loop = GLib.MainLoop.new(self._context, False)
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()
        if not self._ready.wait(10):
            raise AssertionError("the notification service never took its name")

    def _serve(self):
        self._context.push_thread_default()
        self.connection = private_connection()
        info = Gio.DBusNodeInfo.new_for_xml(NOTIFICATIONS_XML).interfaces[0]
        self.connection.register_object("/org/freedesktop/Notifications", info, self._call, None, None)
        Gio.bus_own_name_on_connection(self.connection, "org.freedesktop.Notifications",
                                       Gio.BusNameOwnerFlags.NONE, lambda *_: self._ready.set(), None)
        self._loop.run()
        self._context.pop_thread_default()

    def _call(self, connection, sender, path, interface, method, params, invocation):
        if method == "Notify":
            app_name, replaces, _icon, summary, body, actions, hints, _timeout = params.unpack()
            with self._lock:
                notice_id = replaces or self._next_id
                if not replaces:
                    self._next_id += 1
                self.notified.append({
                    "id": notice_id, "app_name": app_name, "summary": summary, "body": body,
                    # The bubble's own click is "default", with no button.
                    "buttons": {actions[i + 1]: actions[i] for i in range(0, len(actions) - 1, 2)
                                if actions[i] != "default"},
                    "default": "default" in actions[0::2],
                    "hints": hints, "sender": sender})
                self._lock.notify_all()
            invocation.return_value(GLib.Variant("(u)", (notice_id,)))
        elif method == "CloseNotification":
            with self._lock:
                self.closed.append(params.unpack()[0])
                self._lock.notify_all()
            invocation.return_value(None)
        elif method == "GetCapabilities":
            invocation.return_value(GLib.Variant("(as)", (["actions", "body"],)))
        else:
            invocation.return_value(GLib.Variant("(ssss)", ("fake", "tests", "1", "1.2")))

    def wait_notified(self, count, timeout=20):
        """The first `count` notifications, once that many have come."""
        with self._lock:
            if not self._lock.wait_for(lambda: len(self.notified) >= count, timeout):
                raise AssertionError("%d notification(s), not %d: %r" % (len(self.notified), count, self.notified))
            return list(self.notified[:count])

    def wait_closed(self, notice_id, timeout=20):
        with self._lock:
            if not self._lock.wait_for(lambda: notice_id in self.closed, timeout):
                raise AssertionError("notification %d was never withdrawn" % notice_id)

    def count(self):
        with self._lock:
            return len(self.notified)

    def press(self, notice, label):
        """Presses the button labelled `label`, as the bubble would, and
        closes the notification."""
        key = notice["buttons"][label]
        done = threading.Event()

        def emit():
            self.connection.emit_signal(notice["sender"], "/org/freedesktop/Notifications",
                                        "org.freedesktop.Notifications", "ActionInvoked",
                                        GLib.Variant("(us)", (notice["id"], key)))
            self.connection.emit_signal(notice["sender"], "/org/freedesktop/Notifications",
                                        "org.freedesktop.Notifications", "NotificationClosed",
                                        GLib.Variant("(uu)", (notice["id"], 2)))
            self.connection.flush_sync(None)
            done.set()
            return False

        self._context.invoke_full(GLib.PRIORITY_DEFAULT, emit)
        if not done.wait(10):
            raise AssertionError("the button press was never sent")

    def close(self):
        def stop():
            self.connection.close_sync(None)
            self._loop.quit()
            return False

        self._context.invoke_full(GLib.PRIORITY_DEFAULT, stop)
        self._thread.join(10)
