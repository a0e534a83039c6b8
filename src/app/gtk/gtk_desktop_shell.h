#pragma once

#include "desktop_notices.h"
#include "gtk_ui_queue.h"
#include "platform/desktop_shell.h"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <atomic>
#include <string_view>

namespace tessaro {

// The core's view of the window and the event loop. show and hide run on the
// main thread; request_exit may come from any thread and goes through the UI
// queue.
class GtkDesktopShell final : public DesktopShell {
public:
    GtkDesktopShell(GApplication* application, GtkUiQueue& ui) : m_application(application), m_ui(ui) {}

    // Main thread, once the window exists.
    void set_main_window(GtkWidget* window) { m_window = window; }
    // Main thread, once the data folder is known.
    void set_notices(DesktopNotices* notices) { m_notices = notices; }

    void show_main_window() override;
    void hide_main_window() override;
    void request_exit(int code) override;
    void run_on_main_thread(std::move_only_function<void()> fn) override { m_ui.post_to_ui(std::move(fn)); }
    // A notification, unless the window is in front, where the log says it.
    void notify_server_ended(std::string_view text) override;
    void withdraw_server_ended_notice() override;

    int exit_code() const { return m_exit_code.load(); }

private:
    GApplication* m_application;
    GtkUiQueue& m_ui;
    GtkWidget* m_window = nullptr;
    DesktopNotices* m_notices = nullptr;
    std::atomic<int> m_exit_code{0};
};

}
