#pragma once

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <chrono>
#include <functional>

namespace tessaro {

// Whether a tray host would show our icon, followed while we run: a
// StatusNotifierItem host (the org.kde.StatusNotifierWatcher name, its
// IsStatusNotifierHostRegistered property and its host registered /
// unregistered signals) or, on X11, an XEmbed tray (the owner of
// _NET_SYSTEM_TRAY_S<screen>). A change counts only once it has lasted
// `settle`: a host that blinks away and back, as some do while the screen is
// locked, changes nothing. The first answer, once both have been asked,
// counts at once. Until then there is no host, so a close never loses the
// window. Main thread only.
class TrayHostWatch {
public:
    using Changed = std::function<void(bool present)>;

    // `bus` may be null (no session bus: only the XEmbed tray is watched).
    TrayHostWatch(GDBusConnection* bus, std::chrono::milliseconds settle, Changed changed);
    ~TrayHostWatch();
    TrayHostWatch(const TrayHostWatch&) = delete;
    TrayHostWatch& operator=(const TrayHostWatch&) = delete;

    // The settled answer.
    bool present() const { return m_present; }

private:
    static void on_watcher_appeared(GDBusConnection*, const char* name, const char* owner, gpointer self);
    static void on_watcher_vanished(GDBusConnection*, const char* name, gpointer self);
    static void on_watcher_signal(GDBusConnection*, const char* sender, const char* path, const char* interface,
                                  const char* signal, GVariant* parameters, gpointer self);
    static void on_property(GObject* bus, GAsyncResult* result, gpointer self);
    static gboolean on_settled(gpointer self);
    void read_host_property();
    void unsubscribe();
    void set_sni_host(bool present);

    // XEmbed: the tray selection's owner, and its comings and goings.
    void watch_xembed();
    void read_xembed_owner();
    static GdkFilterReturn on_x_event(GdkXEvent* xevent, GdkEvent*, gpointer self);

    void update();
    // What counts is now `host`: tells the listener when that is a change.
    void settle_on(bool host);

    GDBusConnection* m_bus = nullptr;
    std::chrono::milliseconds m_settle;
    Changed m_changed;
    unsigned m_name_watch = 0;
    unsigned m_subscription = 0;
    GCancellable* m_cancellable = nullptr;
    unsigned m_read_serial = 0;
    bool m_sni_known = false;
    bool m_sni_host = false;

    bool m_xembed_host = false;
    bool m_xembed_watched = false;
    unsigned long m_tray_atom = 0;
    unsigned long m_manager_atom = 0;
    unsigned long m_tray_owner = 0;

    bool m_answered = false;
    bool m_raw = false;
    bool m_present = false;
    unsigned m_timer = 0;
};

}
