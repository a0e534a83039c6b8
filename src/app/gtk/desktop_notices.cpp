/*
 * Builds each notification, hands it to the GApplication under a fixed id and drops its own
 * reference. The notice about a missing tray passes two guards first, a flag for this run and a
 * file for later runs. The one for an ended server has no guard and can be withdrawn by its id.
 */
#include "desktop_notices.h"

#include "atomic_file.h"

#include <string>
#include <system_error>

namespace tessaro {
namespace {

constexpr std::string_view CLOSED_WITHOUT_TRAY_MARK = "closed-without-tray\n";

}

DesktopNotices::DesktopNotices(GApplication* application, std::filesystem::path state_file)
    : m_application(application), m_state_file(std::move(state_file)) {}

void DesktopNotices::closed_without_tray() {
    if (m_closed_notice_shown) return;
    // Set before the file check, so later calls in this run return without touching the disk.
    m_closed_notice_shown = true;
    std::error_code ec;
    // Only the file's existence counts, not its content. A check that fails reads as false, so the
    // notice is still shown.
    if (std::filesystem::exists(m_state_file, ec)) return;
    // A mark that cannot be written still leaves one notice per run.
    (void)write_file_atomically(m_state_file, CLOSED_WITHOUT_TRAY_MARK);

    GNotification* notice = g_notification_new("Tessaro is still running");
    g_notification_set_body(notice,
                            "Its window is minimised: this desktop has no tray for its icon. Find it in the window "
                            "list or the dash. To end Tessaro, choose Quit in its menu there or press Ctrl+Q in its "
                            "window.");
    g_notification_set_default_action(notice, "app.show");
    g_notification_add_button(notice, "Open Tessaro", "app.show");
    g_notification_add_button(notice, "Quit", "app.quit");
    g_application_send_notification(m_application, std::string(CLOSED_WITHOUT_TRAY_ID).c_str(), notice);
    g_object_unref(notice);
}

void DesktopNotices::server_ended(std::string_view text) {
    GNotification* notice = g_notification_new("Tessaro: the rendering server stopped");
    g_notification_set_body(notice, std::string(text).c_str());
    g_notification_set_default_action(notice, "app.show");
    g_notification_add_button(notice, "Restart server", "app.restart-server");
    g_notification_add_button(notice, "Open Tessaro", "app.show");
    // Under the same id a new notice replaces the earlier one, so repeated ends do not pile up.
    g_application_send_notification(m_application, std::string(SERVER_ENDED_ID).c_str(), notice);
    g_object_unref(notice);
}

void DesktopNotices::withdraw_server_ended() {
    g_application_withdraw_notification(m_application, std::string(SERVER_ENDED_ID).c_str());
}

}
