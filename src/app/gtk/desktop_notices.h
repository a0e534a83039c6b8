#pragma once

#include <gio/gio.h>

#include <filesystem>
#include <string_view>

namespace tessaro {

// The desktop notifications (GNotification: the desktop's own service, or
// org.freedesktop.Notifications outside one). Their buttons activate the
// application's actions, so a press takes the tray menu's path. They carry
// only our own fixed words and the log's words for a server's end: never the
// internal secret or a command line. Main thread only.
class DesktopNotices {
public:
    static constexpr std::string_view CLOSED_WITHOUT_TRAY_ID = "closed-without-tray";
    static constexpr std::string_view SERVER_ENDED_ID = "server-ended";

    // `state_file` remembers that the first notice has been shown; it lives
    // in the data folder, apart from the settings.
    DesktopNotices(GApplication* application, std::filesystem::path state_file);

    // The window was closed with no tray host to show our icon, so it went to
    // the window list instead: says so, and how to quit, the first time ever.
    void closed_without_tray();

    // The server ended by itself; `text` is the log's words for it.
    void server_ended(std::string_view text);
    void withdraw_server_ended();

private:
    GApplication* m_application;
    std::filesystem::path m_state_file;
    bool m_closed_notice_shown = false;
};

}
