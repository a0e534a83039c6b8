/*
 * Folds two independent signs of a tray host, a D-Bus watcher and the owner of an X11 selection,
 * into one debounced yes or no. GLib callbacks and an X event filter store what each side reports
 * in m_sni_host or m_xembed_host, then call update(), which combines them and starts or drops the
 * settle timer. settle_on() alone changes m_present and calls the listener. The callbacks hold a
 * raw pointer to the watch, so the destructor has to undo each registration.
 */
#include "tray_host_watch.h"

#include <gdk/gdk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

#include <string>

namespace tessaro {
namespace {

constexpr const char* WATCHER_NAME = "org.kde.StatusNotifierWatcher";
constexpr const char* WATCHER_PATH = "/StatusNotifierWatcher";
constexpr const char* WATCHER_INTERFACE = "org.kde.StatusNotifierWatcher";

// One property read in flight; an answer to an older read than the latest
// is stale and dropped.
struct PropertyRead {
    // Not owned, and dangling once the watch is destroyed: on_property must rule out cancellation
    // before it follows this pointer.
    TrayHostWatch* watch;
    unsigned serial;
};

}

TrayHostWatch::TrayHostWatch(GDBusConnection* bus, std::chrono::milliseconds settle, Changed changed)
    : m_bus(bus), m_settle(settle), m_changed(std::move(changed)) {
    // Runs before the D-Bus side is known, so its update() only stores the X11 result and reports
    // nothing yet.
    watch_xembed();
    if (m_bus != nullptr) {
        g_object_ref(m_bus);
        m_cancellable = g_cancellable_new();
        m_name_watch = g_bus_watch_name_on_connection(m_bus, WATCHER_NAME, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                      on_watcher_appeared, on_watcher_vanished, this, nullptr);
    } else {
        // Without a bus there is nothing to wait for. The first answer is given right here, so the
        // listener can be called before the constructor has returned.
        m_sni_known = true;
        update();
    }
}

TrayHostWatch::~TrayHostWatch() {
    if (m_timer != 0) g_source_remove(m_timer);
    if (m_name_watch != 0) g_bus_unwatch_name(m_name_watch);
    unsubscribe();
    if (m_cancellable != nullptr) {
        // A read in flight still completes later on the main loop, now as cancelled, and
        // on_property then just frees its PropertyRead.
        g_cancellable_cancel(m_cancellable);
        g_object_unref(m_cancellable);
    }
#ifdef GDK_WINDOWING_X11
    if (m_xembed_watched) gdk_window_remove_filter(nullptr, on_x_event, this);
#endif
    if (m_bus != nullptr) g_object_unref(m_bus);
}

void TrayHostWatch::on_watcher_appeared(GDBusConnection* bus, const char*, const char* owner, gpointer data) {
    auto* self = static_cast<TrayHostWatch*>(data);
    self->unsubscribe();
    // Only the current owner's signals: anyone may send one under the
    // interface's name.
    self->m_subscription = g_dbus_connection_signal_subscribe(
        bus, owner, WATCHER_INTERFACE, nullptr, WATCHER_PATH, nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_watcher_signal,
        self, nullptr);
    // Subscribing comes before reading: a host that registers between the two would otherwise go
    // unnoticed.
    self->read_host_property();
}

// GLib also calls this when the name has no owner as the watching begins, which is how a session
// without a watcher gets its first answer.
void TrayHostWatch::on_watcher_vanished(GDBusConnection*, const char*, gpointer data) {
    auto* self = static_cast<TrayHostWatch*>(data);
    self->unsubscribe();
    // Answers still on their way are from the owner that is gone.
    ++self->m_read_serial;
    self->m_sni_known = true;
    self->set_sni_host(false);
}

void TrayHostWatch::on_watcher_signal(GDBusConnection*, const char*, const char*, const char*, const char* signal,
                                      GVariant*, gpointer data) {
    auto* self = static_cast<TrayHostWatch*>(data);
    const std::string_view name = signal != nullptr ? signal : "";
    if (name == "StatusNotifierHostRegistered") {
        ++self->m_read_serial;
        self->set_sni_host(true);
    } else if (name == "StatusNotifierHostUnregistered") {
        // Another host may still be registered: the property says.
        self->read_host_property();
    }
}

void TrayHostWatch::read_host_property() {
    auto* read = new PropertyRead{this, ++m_read_serial};
    // NO_AUTO_START asks a running watcher without launching one. A failed call ends in
    // on_property too, so `read` is freed there in either case.
    g_dbus_connection_call(m_bus, WATCHER_NAME, WATCHER_PATH, "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", WATCHER_INTERFACE, "IsStatusNotifierHostRegistered"),
                           G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, m_cancellable, on_property,
                           read);
}

void TrayHostWatch::on_property(GObject* bus, GAsyncResult* result, gpointer data) {
    auto* read = static_cast<PropertyRead*>(data);
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
    const bool cancelled = error != nullptr && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    if (error != nullptr) g_error_free(error);
    // Cancelled: the watch is gone.
    TrayHostWatch* self = cancelled ? nullptr : read->watch;
    const unsigned serial = read->serial;
    delete read;
    bool host = false;
    if (reply != nullptr) {
        GVariant* value = nullptr;
        g_variant_get(reply, "(v)", &value);
        // The "(v)" reply type fixes only the wrapper, so the value inside may have another type,
        // which counts as no host.
        if (g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) host = g_variant_get_boolean(value);
        g_variant_unref(value);
        g_variant_unref(reply);
    }
    // Comes after the frees, so a dropped answer leaks nothing. With reads 4 and 5 both in flight,
    // m_read_serial is 5 and the answer to 4 ends here.
    if (self == nullptr || serial != self->m_read_serial) return;
    // A watcher that cannot say has no host we could count on.
    self->m_sni_known = true;
    self->set_sni_host(host);
}

void TrayHostWatch::unsubscribe() {
    if (m_subscription != 0) g_dbus_connection_signal_unsubscribe(m_bus, m_subscription);
    m_subscription = 0;
}

void TrayHostWatch::set_sni_host(bool present) {
    m_sni_host = present;
    update();
}

void TrayHostWatch::watch_xembed() {
#ifdef GDK_WINDOWING_X11
    GdkDisplay* display = gdk_display_get_default();
    // On a display other than X11, such as Wayland, m_xembed_watched stays false and the
    // destructor has no filter to remove.
    if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return;
    Display* xdisplay = GDK_DISPLAY_XDISPLAY(display);
    const int screen = gdk_x11_screen_get_screen_number(gdk_display_get_default_screen(display));
    // Each X screen has its own tray selection; screen 0 gives _NET_SYSTEM_TRAY_S0.
    const std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(screen);
    m_tray_atom = XInternAtom(xdisplay, selection.c_str(), False);
    m_manager_atom = XInternAtom(xdisplay, "MANAGER", False);
    // A new tray announces itself to the root window's structure listeners.
    const Window root = RootWindow(xdisplay, screen);
    XWindowAttributes attributes{};
    XGetWindowAttributes(xdisplay, root, &attributes);
    // XSelectInput replaces this client's whole mask on the window, so the present mask is kept or
    // GDK would lose its root window events.
    XSelectInput(xdisplay, root, attributes.your_event_mask | StructureNotifyMask);
    // A null window filters the events of all windows, needed because the tray's window is not one
    // of GDK's.
    gdk_window_add_filter(nullptr, on_x_event, this);
    m_xembed_watched = true;
    // The first look follows the listening, so a tray that starts in between is still caught by
    // its MANAGER message.
    read_xembed_owner();
#endif
}

void TrayHostWatch::read_xembed_owner() {
#ifdef GDK_WINDOWING_X11
    GdkDisplay* display = gdk_display_get_default();
    Display* xdisplay = GDK_DISPLAY_XDISPLAY(display);
    // Held while asking, so the owner cannot go before we listen for its end.
    gdk_x11_display_error_trap_push(display);
    XGrabServer(xdisplay);
    const Window owner = XGetSelectionOwner(xdisplay, m_tray_atom);
    if (owner != None) XSelectInput(xdisplay, owner, StructureNotifyMask);
    XUngrabServer(xdisplay);
    XFlush(xdisplay);
    // Popping the trap waits for the server's verdict: if the owner's window could not be listened
    // to, it is treated as no tray.
    const bool vanished = gdk_x11_display_error_trap_pop(display) != 0;
    m_tray_owner = vanished ? None : owner;
    m_xembed_host = m_tray_owner != None;
    update();
#endif
}

GdkFilterReturn TrayHostWatch::on_x_event(GdkXEvent* xevent, GdkEvent*, gpointer data) {
#ifdef GDK_WINDOWING_X11
    auto* self = static_cast<TrayHostWatch*>(data);
    const auto* event = static_cast<XEvent*>(xevent);
    // MANAGER is sent for other selections as well; data.l[1] names the one taken, so only this
    // screen's tray counts.
    if (event->type == ClientMessage && event->xclient.message_type == self->m_manager_atom &&
        static_cast<unsigned long>(event->xclient.data.l[1]) == self->m_tray_atom) {
        self->read_xembed_owner();
    } else if (event->type == DestroyNotify && self->m_tray_owner != None &&
               event->xdestroywindow.window == self->m_tray_owner) {
        // Asks again rather than assuming no tray, since another one may already own the
        // selection.
        self->read_xembed_owner();
    }
#else
    (void)xevent;
    (void)data;
#endif
    return GDK_FILTER_CONTINUE;
}

void TrayHostWatch::update() {
    const bool host = m_sni_host || m_xembed_host;
    if (!m_answered) {
        if (!m_sni_known) return;
        m_answered = true;
        m_raw = host;
        // The first answer skips the timer. A first answer of no host stays silent, because
        // m_present starts out false.
        settle_on(host);
        return;
    }
    // A repeated report must not restart the timer, or frequent repeats could put the change off
    // without end.
    if (host == m_raw) return;
    m_raw = host;
    if (m_timer != 0) g_source_remove(m_timer);
    m_timer = 0;
    // Back to what counts already: the blink is over and nothing changed.
    if (host == m_present) return;
    // With a settle time of 3000 ms, a host that leaves at 0 and is back at 1000 has its timer
    // removed above; one still gone at 3000 is reported as absent.
    m_timer = g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(m_settle.count()), on_settled, this, nullptr);
}

gboolean TrayHostWatch::on_settled(gpointer data) {
    auto* self = static_cast<TrayHostWatch*>(data);
    // The source ends with this call, so its id is cleared before the listener runs; removing it
    // later would name a dead source.
    self->m_timer = 0;
    self->settle_on(self->m_raw);
    return G_SOURCE_REMOVE;
}

void TrayHostWatch::settle_on(bool host) {
    if (host == m_present) return;
    // Set before the call, so a listener that asks present() already sees the new answer.
    m_present = host;
    try {
        if (m_changed) m_changed(host);
    } catch (...) {
        // A change must never unwind through GLib.
    }
}

}
