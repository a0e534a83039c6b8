#pragma once

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <functional>

namespace tessaro {

inline constexpr const char* MAIN_WINDOW_LABEL = "main";
inline constexpr const char* MAIN_WINDOW_TITLE = "Tessaro \u2014 Server";
inline constexpr int MAIN_WINDOW_WIDTH = 1040;
inline constexpr int MAIN_WINDOW_HEIGHT = 760;
inline constexpr int MAIN_WINDOW_MIN_WIDTH = 760;
inline constexpr int MAIN_WINDOW_MIN_HEIGHT = 560;

// The window labelled "main" holding the page, or empty until the page is
// added. The window manager places it.
// Main thread only.
GtkWidget* create_main_window(GdkPixbuf* icon, GtkWidget* page);

// Turns every close request (title-bar button, Alt+F4, WM_DELETE_WINDOW) into
// a call of `on_close`; the window itself is never destroyed.
void attach_close_handler(GtkWidget* window, std::function<void()> on_close);

// Puts on the window what a desktop reads to find the application's actions
// (its Quit among them): on X11 the _GTK_APPLICATION_ID, _GTK_UNIQUE_BUS_NAME
// and _GTK_APPLICATION_OBJECT_PATH properties, on Wayland the same through
// gtk-shell. GTK does this itself only for a GtkApplication's windows, and
// the launcher's plain GApplication keeps the second start light. Set each
// time the window is realised. Without a session bus there is nothing to set.
void publish_application_identity(GtkWidget* window, GApplication* application);

// Ctrl+Q activates the application's "quit"; Ctrl+W closes the window as its
// close button does. Ahead of the page, which never sees either.
void attach_window_shortcuts(GtkWidget* window, GApplication* application);

}
