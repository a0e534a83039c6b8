"""What the test-side D-Bus services share."""
from gi.repository import Gio


def private_connection():
    """A connection of its own to the session bus, apart from the process's
    shared one, for a service that serves from a thread and main context of
    its own."""
    address = Gio.dbus_address_get_for_bus_sync(Gio.BusType.SESSION, None)
    flags = (Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT
             | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION)
    return Gio.DBusConnection.new_for_address_sync(address, flags, None, None)
