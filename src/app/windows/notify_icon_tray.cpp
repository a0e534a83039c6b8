#include "notify_icon_tray.h"

#include "tray_actions.h"
#include "win32_text.h"

#include <shellapi.h>

#include <algorithm>
#include <future>
#include <thread>
#include <utility>

namespace tessaro {
namespace {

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

// The small icon for `size` pixels, as comctl32 scales it (the nearest larger
// image scaled down). mingw's import library lacks that entry, so it is
// looked up; without it (an older comctl32) the system's own scaling serves.
HICON load_small_icon(HINSTANCE module, const wchar_t* name, int size) {
    using ScaleDown = HRESULT(WINAPI*)(HINSTANCE, PCWSTR, int, int, HICON*);
    static const auto scale_down = [] {
        HMODULE comctl = ::GetModuleHandleW(L"comctl32.dll");
        if (comctl == nullptr) comctl = ::LoadLibraryExW(L"comctl32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
        return comctl == nullptr ? nullptr
                                 : reinterpret_cast<ScaleDown>(
                                       reinterpret_cast<void (*)()>(::GetProcAddress(comctl, "LoadIconWithScaleDown")));
    }();
    HICON icon = nullptr;
    if (scale_down != nullptr && SUCCEEDED(scale_down(module, name, size, size, &icon))) return icon;
    // System icons load only shared, and a shared icon is never destroyed: copy it.
    icon = static_cast<HICON>(::LoadImageW(module, name, IMAGE_ICON, size, size, module == nullptr ? LR_SHARED : 0));
    return module == nullptr && icon != nullptr ? ::CopyIcon(icon) : icon;
}

// `text` in at most `size` UTF-16 units with its terminator, cut before a
// character rather than through one.
template <std::size_t size>
std::wstring_view copy_cut(wchar_t (&field)[size], std::string_view text) {
    const std::wstring wide = win32::widen(text);
    std::size_t length = std::min(wide.size(), size - 1);
    if (length < wide.size() && length > 0 && IS_HIGH_SURROGATE(wide[length - 1])) --length;
    std::copy_n(wide.c_str(), length, field);
    field[length] = L'\0';
    return std::wstring_view(field, length);
}

int signed_word(WORD word) {
    return static_cast<short>(word);
}

}

std::expected<std::unique_ptr<NotifyIconTray>, std::string> NotifyIconTray::create(HINSTANCE module,
                                                                                  const wchar_t* icon_name,
                                                                                  ItemHandler on_item) {
    std::unique_ptr<NotifyIconTray> tray(new NotifyIconTray());
    tray->m_module = module;
    tray->m_icon_name = icon_name;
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
    // The window sits on the primary monitor, where the notification area is.
    tray->fit_icon(::GetDpiForWindow(tray->m_window));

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
    data.uCallbackMessage = CALLBACK_MESSAGE;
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

std::expected<void, std::string> NotifyIconTray::show_balloon(std::string_view title, std::string_view text) {
    NOTIFYICONDATAW data = icon_data(m_window);
    data.uFlags = NIF_INFO;
    copy_cut(data.szInfoTitle, title);
    const std::wstring_view shown = copy_cut(data.szInfo, text);
    // The system's own warning sign; quiet hours after a user's first
    // sign-in are kept.
    data.dwInfoFlags = NIIF_WARNING | NIIF_RESPECT_QUIET_TIME;
    if (!::Shell_NotifyIconW(NIM_MODIFY, &data)) return std::unexpected(win32::last_error_text("Shell_NotifyIconW (balloon)"));
    m_balloon = win32::narrow(shown);
    return {};
}

void NotifyIconTray::withdraw_balloon() {
    // An empty text takes the balloon down.
    NOTIFYICONDATAW data = icon_data(m_window);
    data.uFlags = NIF_INFO;
    ::Shell_NotifyIconW(NIM_MODIFY, &data);
    m_balloon.clear();
}

void NotifyIconTray::remove_icon_within(std::chrono::milliseconds bound) {
    if (m_window == nullptr || std::exchange(m_removed, true)) return;
    // The shell is asked from a thread of its own: wine's own tray answers
    // only once it has hidden its emptied window, which it may wait ~2 s for.
    std::promise<void> removed;
    std::future<void> answered = removed.get_future();
    std::thread([data = icon_data(m_window), removed = std::move(removed)]() mutable {
        ::Shell_NotifyIconW(NIM_DELETE, &data);
        removed.set_value();
    }).detach();
    (void)answered.wait_for(bound);
}

NotifyIconTray::~NotifyIconTray() {
    if (m_window != nullptr) {
        if (!m_removed) {
            NOTIFYICONDATAW data = icon_data(m_window);
            ::Shell_NotifyIconW(NIM_DELETE, &data);
        }
        ::DestroyWindow(m_window);
    }
    if (m_menu != nullptr) ::DestroyMenu(m_menu);
    if (m_icon != nullptr) ::DestroyIcon(m_icon);
}

void NotifyIconTray::fit_icon(UINT dpi) {
    if (m_icon_name == nullptr) return;
    const int size = ::GetSystemMetricsForDpi(SM_CXSMICON, dpi != 0 ? dpi : USER_DEFAULT_SCREEN_DPI);
    if (size == m_icon_size && m_icon != nullptr) return;
    const HICON icon = load_small_icon(m_module, m_icon_name, size);
    if (icon == nullptr) return;  // the old image stays
    const HICON old = std::exchange(m_icon, icon);
    m_icon_size = size;
    // Fails harmlessly before the icon is first added.
    NOTIFYICONDATAW data = icon_data(m_window);
    data.uFlags = NIF_ICON;
    data.hIcon = m_icon;
    ::Shell_NotifyIconW(NIM_MODIFY, &data);
    if (old != nullptr) ::DestroyIcon(old);
}

void NotifyIconTray::show_menu(POINT anchor) {
    // At the icon: where it was clicked, or its corner when the keyboard chose
    // it. A point on no monitor (a shell that sends none) falls back to the
    // cursor.
    if (::MonitorFromPoint(anchor, MONITOR_DEFAULTTONULL) == nullptr) ::GetCursorPos(&anchor);
    // Without this the menu would not close when the user clicks elsewhere.
    ::SetForegroundWindow(m_window);
    const UINT chosen = static_cast<UINT>(::TrackPopupMenuEx(
        m_menu, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON | TPM_BOTTOMALIGN, anchor.x, anchor.y, m_window, nullptr));
    ::PostMessageW(m_window, WM_NULL, 0, 0);
    const std::size_t index = chosen - FIRST_ITEM_ID;
    if (chosen >= FIRST_ITEM_ID && index < std::size(TRAY_MENU_ITEMS)) m_on_item(TRAY_MENU_ITEMS[index].id);
}

LRESULT CALLBACK NotifyIconTray::window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    auto* self = reinterpret_cast<NotifyIconTray*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
    if (self != nullptr && message == CALLBACK_MESSAGE) {
        // Version 4: the event is in the low word of lparam; a right click
        // (or the menu key) ends in WM_CONTEXTMENU, a left click in
        // NIN_SELECT, Enter or Space on the focused icon in NIN_KEYSELECT.
        // wparam holds the anchor, in screen coordinates.
        switch (LOWORD(lparam)) {
        case WM_CONTEXTMENU:
        case NIN_SELECT:
        case NIN_KEYSELECT:
            self->show_menu(POINT{signed_word(LOWORD(wparam)), signed_word(HIWORD(wparam))});
            break;
        case NIN_BALLOONUSERCLICK:
            if (self->m_on_balloon_click) self->m_on_balloon_click();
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
    if (self != nullptr && message == WM_DPICHANGED) {
        self->fit_icon(HIWORD(wparam));
        return 0;
    }
    // A changed scale can also arrive as a display or settings change only.
    if (self != nullptr && (message == WM_DISPLAYCHANGE || message == WM_SETTINGCHANGE)) {
        self->fit_icon(::GetDpiForWindow(window));
    }
    return ::DefWindowProcW(window, message, wparam, lparam);
}

}
