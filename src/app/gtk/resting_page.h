#pragma once

#include "command_surface.h"
#include "webkit_bridge.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>

namespace tessaro {

// The control page, kept only while it may be seen. Once the window has been
// hidden for `delay`, the page is released: its web process is ended, and
// then WebKit's network process. The view itself, made at the first build,
// stays for the life of the window, since WebKit and GTK keep memory for
// every view ever made. Showing the window loads the page anew in a new web
// process, as at start-up, and the page asks for the whole state (get_info,
// get_logs). A window shown again within the delay keeps its page untouched.
// Main thread only; lives as long as the window.
class RestingPage {
public:
    RestingPage(GtkWidget* window, WebKitBridge& bridge, CommandSurface& commands, std::chrono::milliseconds delay);
    ~RestingPage();
    RestingPage(const RestingPage&) = delete;
    RestingPage& operator=(const RestingPage&) = delete;

    // Loads the page, unless it is loaded or loading; the first call makes
    // the view.
    void build();
    // The tray menu, whose Open shows the window, is opening: a released page
    // starts loading now, while the user points at the item, instead of after
    // the click. Unless the window is shown, it rests like a hidden one and is
    // released again after the delay.
    void prepare();
    bool released() const { return !m_live; }

private:
    static void on_show(GtkWidget*, gpointer self);
    static void on_hide(GtkWidget*, gpointer self);
    static gboolean on_rest_over(gpointer self);
    void release();
    void stop_timer();
    void start_timer();

    GtkWidget* m_window;
    WebKitBridge& m_bridge;
    CommandSurface& m_commands;
    const std::chrono::milliseconds m_delay;
    WebKitWebView* m_view = nullptr;
    // Whether the view holds a page (loaded or loading) in a web process.
    bool m_live = false;
    guint m_timer = 0;
};

}
