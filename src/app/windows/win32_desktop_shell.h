#pragma once

#include "notify_icon_tray.h"
#include "platform/desktop_shell.h"
#include "win32_main_window.h"
#include "win32_ui_queue.h"

namespace tessaro {

// The core's view of the window and the message loop. show and hide run on
// the UI thread; request_exit may come from any thread and goes through the
// UI queue. The notice of a server that ended by itself is a balloon at the
// tray icon, shown only while the window is not in front.
class Win32DesktopShell final : public DesktopShell {
public:
    explicit Win32DesktopShell(Win32UiQueue& ui) : m_ui(ui) {}

    // UI thread, once the window exists.
    void set_main_window(Win32MainWindow* window) { m_window = window; }
    // UI thread, once the tray exists.
    void set_tray(NotifyIconTray* tray) { m_tray = tray; }

    void show_main_window() override;
    void hide_main_window() override;
    void request_exit(int code) override;
    void run_on_main_thread(std::move_only_function<void()> fn) override { m_ui.post_to_ui(std::move(fn)); }
    void notify_server_ended(std::string_view text) override;
    void withdraw_server_ended_notice() override;

private:
    Win32UiQueue& m_ui;
    Win32MainWindow* m_window = nullptr;
    NotifyIconTray* m_tray = nullptr;
    bool m_balloon = false;  // a balloon of ours was shown and not yet taken back
};

}
