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

void GtkDesktopShell::request_exit(int code) {
    m_exit_code.store(code);
    GApplication* application = m_application;
    m_ui.post_to_ui([application] { g_application_quit(application); });
}

}
