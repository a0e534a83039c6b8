#pragma once

#include "command_surface.h"
#include "webkit_bridge.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>

namespace tessaro {

// The control page's view, kept only while it may be seen. Once the window
// has been hidden for `delay`, the view is destroyed and with it the web
// context, so WebKit's web and network processes end; showing the window
// builds a new view, whose page loads as at start-up and asks for the whole
// state (get_info, get_logs). A window shown again within the delay keeps its
// page untouched. Main thread only; lives as long as the window.
class RestingPage {
public:
    RestingPage(GtkWidget* window, WebKitBridge& bridge, CommandSurface& commands, std::chrono::milliseconds delay);
    ~RestingPage();
    RestingPage(const RestingPage&) = delete;
    RestingPage& operator=(const RestingPage&) = delete;

    // Builds the view, if there is none, and starts loading the page.
    void build();
    // The tray menu, whose Open shows the window, is opening: a released page
    // starts loading now, while the user points at the item, instead of after
    // the click. Unless the window is shown, it rests like a hidden one and is
    // released again after the delay.
    void prepare();
    bool released() const { return m_view == nullptr; }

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
    guint m_timer = 0;
};

}
