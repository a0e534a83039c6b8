"""Stands in for a systemd user manager, which cannot run in this test
machine's containers (PID 1 is not systemd): owns org.freedesktop.systemd1
on the bus in DBUS_SESSION_BUS_ADDRESS and prints each StartTransientUnit
call as one JSON line, after a first line "ready"."""
import json
import sys

from gi.repository import Gio, GLib

XML = """<node><interface name="org.freedesktop.systemd1.Manager">
  <method name="StartTransientUnit">
    <arg type="s" direction="in"/><arg type="s" direction="in"/>
    <arg type="a(sv)" direction="in"/><arg type="a(sa(sv))" direction="in"/>
    <arg type="o" direction="out"/>
  </method></interface></node>"""


def on_call(connection, sender, path, interface, method, parameters, invocation):
    name, mode, properties, auxiliary = parameters.unpack()
    print(json.dumps({"name": name, "mode": mode, "properties": dict(properties), "auxiliary": auxiliary}),
          flush=True)
    invocation.return_value(GLib.Variant("(o)", ("/org/freedesktop/systemd1/job/1",)))


def main():
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    info = Gio.DBusNodeInfo.new_for_xml(XML).interfaces[0]
    bus.register_object("/org/freedesktop/systemd1", info, on_call, None, None)
    loop = GLib.MainLoop()
    Gio.bus_own_name_on_connection(bus, "org.freedesktop.systemd1", Gio.BusNameOwnerFlags.NONE,
                                   lambda *_: print("ready", flush=True), lambda *_: loop.quit())
    loop.run()


if __name__ == "__main__":
    sys.exit(main())
