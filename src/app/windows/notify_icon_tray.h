#pragma once

#include <windows.h>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace tessaro {

// The notification-area icon and its menu (the core's tray items, in order).
// A left or right click, or the keyboard, opens the menu at the icon; a
// chosen item reaches `on_item` with its id, on the UI thread. The icon is
// drawn at the notification area's DPI and drawn again when that changes; it
// is added again when Explorer restarts (TaskbarCreated), and removed when
// the tray is destroyed.
//
// The icon can also carry a balloon (a notice beside it); a click on the
// balloon reaches `on_balloon_click`, on the UI thread.
class NotifyIconTray {
public:
    using ItemHandler = std::function<void(std::string_view id)>;
    // The message the shell sends to the tray's window (version 4: the event
    // in the low word of lparam, the icon's anchor point in wparam).
    static constexpr UINT CALLBACK_MESSAGE = WM_APP + 2;

    // The icon is the resource `icon_name` of `module` (a system icon when
    // `module` is null); no icon at all when `icon_name` is null.
    static std::expected<std::unique_ptr<NotifyIconTray>, std::string> create(HINSTANCE module,
                                                                              const wchar_t* icon_name,
                                                                              ItemHandler on_item);
    ~NotifyIconTray();
    NotifyIconTray(const NotifyIconTray&) = delete;
    NotifyIconTray& operator=(const NotifyIconTray&) = delete;

    // The hidden window that receives the icon's messages (tests post to it).
    HWND window() const { return m_window; }
    HMENU menu() const { return m_menu; }
    // The image the shell was given last.
    HICON icon() const { return m_icon; }
    // Adds the icon to the shell again, as after an Explorer restart.
    std::expected<void, std::string> add_icon();
    // Shows a balloon at the icon with this title and text, each cut to what
    // the shell takes; it replaces one still showing.
    std::expected<void, std::string> show_balloon(std::string_view title, std::string_view text);
    // Takes a balloon back, whether or not it still shows.
    void withdraw_balloon();
    // The balloon's text as the shell was given it last; empty once taken back.
    const std::string& balloon() const { return m_balloon; }
    void set_balloon_click_handler(std::function<void()> on_click) { m_on_balloon_click = std::move(on_click); }
    // Takes the icon out of the notification area, waiting at most `bound`
    // for the shell to confirm (the request stands either way); the
    // destructor then removes nothing more. For the program's end.
    void remove_icon_within(std::chrono::milliseconds bound);

private:
    NotifyIconTray() = default;
    static LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
    void show_menu(POINT anchor);
    // Loads the image for `dpi` and hands it to the shell if its size changed.
    void fit_icon(UINT dpi);

    HWND m_window = nullptr;
    HMENU m_menu = nullptr;
    HINSTANCE m_module = nullptr;
    const wchar_t* m_icon_name = nullptr;
    HICON m_icon = nullptr;
    int m_icon_size = 0;
    bool m_removed = false;
    UINT m_taskbar_created = 0;
    ItemHandler m_on_item;
    std::function<void()> m_on_balloon_click;
    std::string m_balloon;
};

}
