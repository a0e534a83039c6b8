#include "win32_desktop_shell.h"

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

}
