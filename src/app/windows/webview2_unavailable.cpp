#include "webview2_unavailable.h"

#include "win32_text.h"

#include <commctrl.h>
#include <shellapi.h>

#include <algorithm>

namespace tessaro::webview2 {
namespace {

constexpr const wchar_t* NOTE_CLASS = L"TessaroPageUnavailable";
constexpr int MARGIN = 24;
constexpr int LINK_HEIGHT = 24;

// The system's message font at the window's DPI (the program is per-monitor
// aware: nothing scales it for us).
HFONT message_font(UINT dpi) {
    NONCLIENTMETRICSW metrics{};
    metrics.cbSize = sizeof metrics;
    if (!::SystemParametersInfoForDpi(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0, dpi)) return nullptr;
    return ::CreateFontIndirectW(&metrics.lfMessageFont);
}

struct Note {
    HWND text = nullptr;
    HWND link = nullptr;
    HFONT font = nullptr;
    UINT dpi = USER_DEFAULT_SCREEN_DPI;
};

int scaled(int size, UINT dpi) {
    return ::MulDiv(size, static_cast<int>(dpi), USER_DEFAULT_SCREEN_DPI);
}

// The font for the window's current DPI, on both controls.
void apply_font(HWND window, Note& note) {
    note.dpi = std::max<UINT>(::GetDpiForWindow(window), 1);
    const HFONT font = message_font(note.dpi);
    for (HWND child : {note.text, note.link}) {
        if (child != nullptr && font != nullptr) ::SendMessageW(child, WM_SETFONT, reinterpret_cast<WPARAM>(font), TRUE);
    }
    if (note.font != nullptr) ::DeleteObject(note.font);
    note.font = font;
}

// The text as tall as it needs at this width, the link right below it.
void layout(HWND window, const Note& note) {
    RECT area{};
    ::GetClientRect(window, &area);
    const int margin = scaled(MARGIN, note.dpi);
    const int width = std::max(0, static_cast<int>(area.right) - 2 * margin);
    std::wstring text(static_cast<std::size_t>(::GetWindowTextLengthW(note.text)) + 1, L'\0');
    text.resize(static_cast<std::size_t>(::GetWindowTextW(note.text, text.data(), static_cast<int>(text.size()))));
    RECT measured{0, 0, width, 0};
    const HDC dc = ::GetDC(note.text);
    const HGDIOBJ previous = note.font != nullptr ? ::SelectObject(dc, note.font) : nullptr;
    ::DrawTextW(dc, text.c_str(), -1, &measured, DT_CALCRECT | DT_WORDBREAK);
    if (previous != nullptr) ::SelectObject(dc, previous);
    ::ReleaseDC(note.text, dc);
    const int height = measured.bottom - measured.top;
    ::MoveWindow(note.text, margin, margin, width, height, TRUE);
    ::MoveWindow(note.link, margin, margin + height + margin / 2, width, scaled(LINK_HEIGHT, note.dpi), TRUE);
}

LRESULT CALLBACK note_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    auto* note = reinterpret_cast<Note*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
    switch (message) {
    case WM_SIZE:
        if (note != nullptr) layout(window, *note);
        return 0;
    case WM_DPICHANGED_AFTERPARENT:
        // Moved to a monitor of another scale (the main window has taken its new size).
        if (note != nullptr) {
            apply_font(window, *note);
            layout(window, *note);
        }
        return 0;
    case WM_NOTIFY: {
        const auto* header = reinterpret_cast<const NMHDR*>(lparam);
        if (note != nullptr && header->hwndFrom == note->link && (header->code == NM_CLICK || header->code == NM_RETURN)) {
            // Always this one address, whatever the link's text says.
            ::ShellExecuteW(window, L"open", std::wstring(RUNTIME_DOWNLOAD_URL).c_str(), nullptr, nullptr, SW_SHOWNORMAL);
        }
        return 0;
    }
    case WM_CTLCOLORSTATIC:
        ::SetBkMode(reinterpret_cast<HDC>(wparam), TRANSPARENT);
        return reinterpret_cast<LRESULT>(::GetSysColorBrush(COLOR_WINDOW));
    case WM_NCDESTROY:
        if (note != nullptr) {
            if (note->font != nullptr) ::DeleteObject(note->font);
            delete note;
            ::SetWindowLongPtrW(window, GWLP_USERDATA, 0);
        }
        break;
    default:
        break;
    }
    return ::DefWindowProcW(window, message, wparam, lparam);
}

}

std::wstring unavailable_text(std::string_view what, Unavailable cause) {
    std::wstring advice;
    switch (cause) {
    case Unavailable::RuntimeMissing:
        advice = L"Tessaro shows its window with the Microsoft Edge WebView2 Runtime. Install the Evergreen "
                 L"WebView2 Runtime from Microsoft, then start Tessaro again.";
        break;
    case Unavailable::LoaderBroken:
        advice = L"Part of Tessaro's installation is missing or damaged. Install Tessaro again.";
        break;
    case Unavailable::RuntimeFailed:
        advice = L"The Microsoft Edge WebView2 Runtime is installed but did not start, even after several tries. "
                 L"Start Tessaro again; if this keeps happening, repair the WebView2 Runtime in Windows' "
                 L"installed apps, or install it again from Microsoft.";
        break;
    }
    return L"The control page cannot be shown: " + win32::widen(what) + L".\r\n\r\n" + advice +
           L"\r\n\r\nThe rendering server, the tray menu and the Figma plugin's links work as usual.";
}

HWND create_unavailable_note(HWND parent, std::string_view what, Unavailable cause) {
    const HINSTANCE instance = ::GetModuleHandleW(nullptr);
    INITCOMMONCONTROLSEX controls{sizeof controls, ICC_LINK_CLASS};
    ::InitCommonControlsEx(&controls);
    WNDCLASSEXW note_class{};
    note_class.cbSize = sizeof note_class;
    note_class.lpfnWndProc = &note_proc;
    note_class.hInstance = instance;
    note_class.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
    note_class.hbrBackground = ::GetSysColorBrush(COLOR_WINDOW);
    note_class.lpszClassName = NOTE_CLASS;
    ::RegisterClassExW(&note_class);

    RECT area{};
    ::GetClientRect(parent, &area);
    const HWND window = ::CreateWindowExW(0, NOTE_CLASS, L"", WS_CHILD | WS_VISIBLE | WS_CLIPCHILDREN, 0, 0,
                                          area.right, area.bottom, parent, nullptr, instance, nullptr);
    if (window == nullptr) return nullptr;
    auto* note = new Note;
    note->text = ::CreateWindowExW(0, L"STATIC", unavailable_text(what, cause).c_str(), WS_CHILD | WS_VISIBLE | SS_LEFT, 0, 0,
                                   0, 0, window, nullptr, instance, nullptr);
    const std::wstring link = L"<a>" + std::wstring(RUNTIME_DOWNLOAD_URL) + L"</a>";
    note->link = ::CreateWindowExW(0, WC_LINK, link.c_str(), WS_CHILD | WS_VISIBLE | WS_TABSTOP, 0, 0, 0, 0, window,
                                   nullptr, instance, nullptr);
    apply_font(window, *note);
    ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(note));
    layout(window, *note);
    return window;
}

}
