#include "gtk_main_window.h"

namespace tessaro {
namespace {

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    try {
        (*static_cast<std::function<void()>*>(data))();
    } catch (...) {
        // The close is refused whatever happened while hiding.
    }
    return TRUE;
}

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
    auto* handler = new std::function<void()>(std::move(on_close));
    g_signal_connect_data(window, "delete-event", G_CALLBACK(on_delete), handler,
                          +[](gpointer data, GClosure*) { delete static_cast<std::function<void()>*>(data); },
                          GConnectFlags{});
}

}
