#include "notify_icon_tray.h"

#include "tray_actions.h"
#include "win32_text.h"

#include <shellapi.h>

#include <algorithm>

namespace tessaro {
namespace {

constexpr UINT TRAY_CALLBACK = WM_APP + 2;
constexpr UINT ICON_ID = 1;
constexpr UINT FIRST_ITEM_ID = 100;
constexpr const wchar_t* CLASS_NAME = L"TessaroTrayWindow";

NOTIFYICONDATAW icon_data(HWND window) {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof data;
    data.hWnd = window;
    data.uID = ICON_ID;
    return data;
}

}

std::expected<std::unique_ptr<NotifyIconTray>, std::string> NotifyIconTray::create(HICON icon, ItemHandler on_item) {
    std::unique_ptr<NotifyIconTray> tray(new NotifyIconTray());
    tray->m_icon = icon;
    tray->m_on_item = std::move(on_item);
    // Sent to every top-level window when the taskbar is (re)created.
    tray->m_taskbar_created = ::RegisterWindowMessageW(L"TaskbarCreated");

    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof window_class;
    window_class.lpfnWndProc = &NotifyIconTray::window_proc;
    window_class.hInstance = ::GetModuleHandleW(nullptr);
    window_class.lpszClassName = CLASS_NAME;
    ::RegisterClassExW(&window_class);
    // A hidden top-level window, not a message-only one: those miss the
    // TaskbarCreated broadcast.
    tray->m_window = ::CreateWindowExW(WS_EX_TOOLWINDOW, CLASS_NAME, L"Tessaro tray", WS_POPUP, 0, 0, 0, 0, nullptr,
                                       nullptr, window_class.hInstance, nullptr);
    if (tray->m_window == nullptr) return std::unexpected(win32::last_error_text("CreateWindowExW (tray)"));
    ::SetWindowLongPtrW(tray->m_window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(tray.get()));

    tray->m_menu = ::CreatePopupMenu();
    if (tray->m_menu == nullptr) return std::unexpected(win32::last_error_text("CreatePopupMenu"));
    UINT id = FIRST_ITEM_ID;
    for (const auto& item : TRAY_MENU_ITEMS) {
        if (!::AppendMenuW(tray->m_menu, MF_STRING, id++, win32::widen(item.label).c_str())) {
            return std::unexpected(win32::last_error_text("AppendMenuW"));
        }
    }
    if (auto added = tray->add_icon(); !added) return std::unexpected(added.error());
    return tray;
}

std::expected<void, std::string> NotifyIconTray::add_icon() {
    NOTIFYICONDATAW data = icon_data(m_window);
    data.uFlags = NIF_MESSAGE | NIF_TIP | NIF_SHOWTIP | (m_icon != nullptr ? NIF_ICON : 0);
    data.uCallbackMessage = TRAY_CALLBACK;
    data.hIcon = m_icon;
    const std::wstring tip = win32::widen(TRAY_TOOLTIP);
    std::copy_n(tip.c_str(), std::min(tip.size() + 1, std::size(data.szTip)), data.szTip);
    // After an Explorer restart an old entry may linger; start from nothing.
    ::Shell_NotifyIconW(NIM_DELETE, &data);
    if (!::Shell_NotifyIconW(NIM_ADD, &data)) return std::unexpected(win32::last_error_text("Shell_NotifyIconW (add)"));
    data.uVersion = NOTIFYICON_VERSION_4;
    ::Shell_NotifyIconW(NIM_SETVERSION, &data);
    return {};
}

NotifyIconTray::~NotifyIconTray() {
    if (m_window != nullptr) {
        NOTIFYICONDATAW data = icon_data(m_window);
        ::Shell_NotifyIconW(NIM_DELETE, &data);
        ::DestroyWindow(m_window);
    }
    if (m_menu != nullptr) ::DestroyMenu(m_menu);
}

void NotifyIconTray::show_menu() {
    POINT at{};
    ::GetCursorPos(&at);
    // Without this the menu would not close when the user clicks elsewhere.
    ::SetForegroundWindow(m_window);
    const UINT chosen = static_cast<UINT>(::TrackPopupMenuEx(
        m_menu, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON | TPM_BOTTOMALIGN, at.x, at.y, m_window, nullptr));
    ::PostMessageW(m_window, WM_NULL, 0, 0);
    const std::size_t index = chosen - FIRST_ITEM_ID;
    if (chosen >= FIRST_ITEM_ID && index < std::size(TRAY_MENU_ITEMS)) m_on_item(TRAY_MENU_ITEMS[index].id);
}

LRESULT CALLBACK NotifyIconTray::window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    auto* self = reinterpret_cast<NotifyIconTray*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
    if (self != nullptr && message == TRAY_CALLBACK) {
        // Version 4: the event is in the low word of lparam; a right click
        // ends in WM_CONTEXTMENU, a left click in NIN_SELECT.
        switch (LOWORD(lparam)) {
        case WM_CONTEXTMENU:
        case NIN_SELECT:
        case NIN_KEYSELECT:
            self->show_menu();
            break;
        default:
            break;
        }
        return 0;
    }
    if (self != nullptr && message == self->m_taskbar_created && message != 0) {
        (void)self->add_icon();
        return 0;
    }
    return ::DefWindowProcW(window, message, wparam, lparam);
}

}
