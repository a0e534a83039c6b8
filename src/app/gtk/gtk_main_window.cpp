/*
 * Builds the main window and wires up its close requests, its two shortcuts and the identity it
 * shows the desktop. Ctrl+W and the title bar both arrive at the delete-event handler, which calls
 * the function given to `attach_close_handler` and keeps the window alive. Ctrl+Q bypasses the
 * window and activates the application's "quit" action. The signal and key handlers hold the
 * application as a bare pointer, so it must outlive them.
 */
#include "gtk_main_window.h"

#include <gdk/gdk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

namespace tessaro {
namespace {

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    try {
        (*static_cast<std::function<void()>*>(data))();
    } catch (...) {
        // The close is refused whatever happened while hiding.
    }
    // TRUE stops GTK's default handling, which would destroy the window.
    return TRUE;
}

// Runs at each "realize", because a newly made GdkWindow carries none of these properties. If the
// bus, the GdkWindow or one of the three strings is missing, it sets nothing rather than a partial
// identity.
void set_identity(GtkWidget* widget, gpointer data) {
    auto* application = static_cast<GApplication*>(data);
    GDBusConnection* bus = g_application_get_dbus_connection(application);
    GdkWindow* window = gtk_widget_get_window(widget);
    if (bus == nullptr || window == nullptr) return;
    const char* id = g_application_get_application_id(application);
    const char* unique_name = g_dbus_connection_get_unique_name(bus);
    const char* object_path = g_application_get_dbus_object_path(application);
    if (id == nullptr || unique_name == nullptr || object_path == nullptr) return;
#ifdef GDK_WINDOWING_X11
    // A GTK build can hold both backends, so the window's actual type picks the branch at run
    // time.
    if (GDK_IS_X11_WINDOW(window)) {
        gdk_x11_window_set_utf8_property(window, "_GTK_APPLICATION_ID", id);
        gdk_x11_window_set_utf8_property(window, "_GTK_UNIQUE_BUS_NAME", unique_name);
        gdk_x11_window_set_utf8_property(window, "_GTK_APPLICATION_OBJECT_PATH", object_path);
    }
#endif
#ifdef GDK_WINDOWING_WAYLAND
    if (GDK_IS_WAYLAND_WINDOW(window)) {
        // Also the toplevel's app id, which matches the desktop entry.
        gdk_wayland_window_set_dbus_properties_libgtk_only(window, id, nullptr, nullptr, nullptr, object_path,
                                                           unique_name);
    }
#endif
}

gboolean on_quit_key(GtkAccelGroup*, GObject*, guint, GdkModifierType, gpointer data) {
    g_action_group_activate_action(G_ACTION_GROUP(data), "quit", nullptr);
    // TRUE marks the key as handled, which keeps it from the focused widget.
    return TRUE;
}

gboolean on_close_key(GtkAccelGroup*, GObject* window, guint, GdkModifierType, gpointer) {
    // A close request like the title bar's: the delete handler decides.
    gtk_window_close(GTK_WINDOW(window));
    return TRUE;
}

}

void publish_application_identity(GtkWidget* window, GApplication* application) {
    g_signal_connect(window, "realize", G_CALLBACK(set_identity), application);
    // A window that is already realized has missed the signal, so it is set at once.
    if (gtk_widget_get_realized(window)) set_identity(window, application);
}

void attach_window_shortcuts(GtkWidget* window, GApplication* application) {
    // The window's accelerators come before its focused widget, the page.
    GtkAccelGroup* group = gtk_accel_group_new();
    gtk_accel_group_connect(group, GDK_KEY_q, GDK_CONTROL_MASK, GtkAccelFlags{},
                            g_cclosure_new(G_CALLBACK(on_quit_key), application, nullptr));
    gtk_accel_group_connect(group, GDK_KEY_w, GDK_CONTROL_MASK, GtkAccelFlags{},
                            g_cclosure_new(G_CALLBACK(on_close_key), nullptr, nullptr));
    gtk_window_add_accel_group(GTK_WINDOW(window), group);
    // The window keeps its own reference to the group.
    g_object_unref(group);
}

GtkWidget* create_main_window(GdkPixbuf* icon, GtkWidget* page) {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_widget_set_name(window, MAIN_WINDOW_LABEL);
    gtk_window_set_role(GTK_WINDOW(window), MAIN_WINDOW_LABEL);
    gtk_window_set_title(GTK_WINDOW(window), MAIN_WINDOW_TITLE);
    gtk_window_set_default_size(GTK_WINDOW(window), MAIN_WINDOW_WIDTH, MAIN_WINDOW_HEIGHT);
    // The minimum size: GTK puts it into the WM hints and keeps to it even
    // without a window manager.
    gtk_widget_set_size_request(window, MAIN_WINDOW_MIN_WIDTH, MAIN_WINDOW_MIN_HEIGHT);
    if (icon != nullptr) gtk_window_set_icon(GTK_WINDOW(window), icon);
    if (page != nullptr) gtk_container_add(GTK_CONTAINER(window), page);
    return window;
}

void attach_close_handler(GtkWidget* window, std::function<void()> on_close) {
    // The signal needs a function that outlasts this call, so it lives on the heap. The destroy
    // notify below deletes it once the handler's closure is released, on disconnection or with the
    // window.
    auto* handler = new std::function<void()>(std::move(on_close));
    g_signal_connect_data(window, "delete-event", G_CALLBACK(on_delete), handler,
                          +[](gpointer data, GClosure*) { delete static_cast<std::function<void()>*>(data); },
                          GConnectFlags{});
}

}
