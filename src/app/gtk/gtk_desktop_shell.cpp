#include "gtk_desktop_shell.h"

namespace tessaro {

void GtkDesktopShell::show_main_window() {
    if (m_window == nullptr) return;
    gtk_widget_show(m_window);
    gtk_window_present(GTK_WINDOW(m_window));
}

void GtkDesktopShell::hide_main_window() {
    if (m_window != nullptr) gtk_widget_hide(m_window);
}

void GtkDesktopShell::notify_server_ended(std::string_view text) {
    if (m_notices == nullptr) return;
    if (m_window != nullptr && gtk_widget_get_visible(m_window) && gtk_window_is_active(GTK_WINDOW(m_window))) {
        GdkWindow* window = gtk_widget_get_window(m_window);
        if (window == nullptr || (gdk_window_get_state(window) & GDK_WINDOW_STATE_ICONIFIED) == 0) return;
    }
    m_notices->server_ended(text);
}

void GtkDesktopShell::withdraw_server_ended_notice() {
    if (m_notices != nullptr) m_notices->withdraw_server_ended();
}

void GtkDesktopShell::request_exit(int code) {
    m_exit_code.store(code);
    GApplication* application = m_application;
    m_ui.post_to_ui([application] { g_application_quit(application); });
}

}
