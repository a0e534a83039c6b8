#include "win32_desktop_shell.h"

#include "constants.h"

#include <utility>

namespace tessaro {

void Win32DesktopShell::show_main_window() {
    if (m_window != nullptr) m_window->show_and_focus();
}

void Win32DesktopShell::hide_main_window() {
    if (m_window != nullptr) m_window->hide();
}

void Win32DesktopShell::request_exit(int code) {
    m_ui.post_to_ui([code] { ::PostQuitMessage(code); });
}

void Win32DesktopShell::notify_server_ended(std::string_view text) {
    // In front, the window's own page already says what became of the server.
    if (m_tray == nullptr || (m_window != nullptr && m_window->in_front())) return;
    m_balloon = m_tray->show_balloon(PRODUCT_NAME, text).has_value();
}

void Win32DesktopShell::withdraw_server_ended_notice() {
    if (m_tray == nullptr || !std::exchange(m_balloon, false)) return;
    m_tray->withdraw_balloon();
}

}
