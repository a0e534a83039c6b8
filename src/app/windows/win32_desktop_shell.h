#pragma once

#include "platform/desktop_shell.h"
#include "win32_main_window.h"
#include "win32_ui_queue.h"

namespace tessaro {

// The core's view of the window and the message loop. show and hide run on
// the UI thread; request_exit may come from any thread and goes through the
// UI queue.
class Win32DesktopShell final : public DesktopShell {
public:
    explicit Win32DesktopShell(Win32UiQueue& ui) : m_ui(ui) {}

    // UI thread, once the window exists.
    void set_main_window(Win32MainWindow* window) { m_window = window; }

    void show_main_window() override;
    void hide_main_window() override;
    void request_exit(int code) override;
    void run_on_main_thread(std::move_only_function<void()> fn) override { m_ui.post_to_ui(std::move(fn)); }

private:
    Win32UiQueue& m_ui;
    Win32MainWindow* m_window = nullptr;
};

}
