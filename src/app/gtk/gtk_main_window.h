#pragma once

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

}
