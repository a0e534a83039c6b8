#pragma once

#include <windows.h>

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace tessaro {

// The notification-area icon and its menu (the core's tray items, in order).
// A left or right click opens the menu; a chosen item reaches `on_item` with
// its id, on the UI thread. The icon is added again when Explorer restarts
// (TaskbarCreated), and removed when the tray is destroyed.
class NotifyIconTray {
public:
    using ItemHandler = std::function<void(std::string_view id)>;

    static std::expected<std::unique_ptr<NotifyIconTray>, std::string> create(HICON icon, ItemHandler on_item);
    ~NotifyIconTray();
    NotifyIconTray(const NotifyIconTray&) = delete;
    NotifyIconTray& operator=(const NotifyIconTray&) = delete;

    // The hidden window that receives the icon's messages (tests post to it).
    HWND window() const { return m_window; }
    HMENU menu() const { return m_menu; }
    // Adds the icon to the shell again, as after an Explorer restart.
    std::expected<void, std::string> add_icon();

private:
    NotifyIconTray() = default;
    static LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
    void show_menu();

    HWND m_window = nullptr;
    HMENU m_menu = nullptr;
    HICON m_icon = nullptr;
    UINT m_taskbar_created = 0;
    ItemHandler m_on_item;
};

}
