// Prints the texts of the child windows of Tessaro's main window, one per
// line as "class<TAB>text" in UTF-8, so a test on the build machine can read
// what the window says. With --close, asks the window to close instead (as
// its close button does). Exit 1 when the window is not there. With
// --balloons, prints every balloon tooltip shown on the desktop instead (the
// notification area's notices), one per line as "text<TAB>x y" with the
// screen point at its middle. With --balloon-click, tells Tessaro's tray
// icon that the user clicked its balloon, as the shell does (wine 8 shows
// balloons but does not report clicks on them).
#include <windows.h>

#include <cstdio>
#include <iterator>
#include <string>

namespace {

std::string utf8(const std::wstring& text) {
    if (text.empty()) return {};
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(size), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size, nullptr, nullptr);
    return out;
}

std::wstring text_of(HWND window) {
    std::wstring text(static_cast<std::size_t>(::GetWindowTextLengthW(window)) + 1, L'\0');
    text.resize(static_cast<std::size_t>(::GetWindowTextW(window, text.data(), static_cast<int>(text.size()))));
    return text;
}

BOOL CALLBACK print_child(HWND child, LPARAM) {
    wchar_t name[128] = {};
    ::GetClassNameW(child, name, 128);
    std::string line = utf8(name) + "\t" + utf8(text_of(child));
    for (char& c : line) {
        if (c == '\r' || c == '\n') c = ' ';
    }
    std::printf("%s\n", line.c_str());
    return TRUE;
}

BOOL CALLBACK print_balloon(HWND window, LPARAM) {
    wchar_t name[128] = {};
    ::GetClassNameW(window, name, 128);
    const LONG_PTR style = ::GetWindowLongPtrW(window, GWL_STYLE);
    // TTS_BALLOON, without pulling in the common controls' header.
    constexpr LONG_PTR BALLOON_STYLE = 0x40;
    if (std::wstring(name) != L"tooltips_class32" || !::IsWindowVisible(window) || (style & BALLOON_STYLE) == 0) {
        return TRUE;
    }
    // Another process's tooltip answers WM_GETTEXT with its current text.
    wchar_t text[512] = {};
    DWORD_PTR copied = 0;
    ::SendMessageTimeoutW(window, WM_GETTEXT, std::size(text), reinterpret_cast<LPARAM>(text), SMTO_ABORTIFHUNG, 5000,
                          &copied);
    std::string line = utf8(text);
    for (char& c : line) {
        if (c == '\r' || c == '\n') c = ' ';
    }
    RECT frame{};
    ::GetWindowRect(window, &frame);
    std::printf("%s\t%ld %ld\n", line.c_str(), (frame.left + frame.right) / 2, (frame.top + frame.bottom) / 2);
    return TRUE;
}

}

int wmain(int argc, wchar_t** argv) {
    if (argc == 2 && std::wstring(argv[1]) == L"--balloons") {
        ::EnumWindows(&print_balloon, 0);
        return 0;
    }
    if (argc == 2 && std::wstring(argv[1]) == L"--balloon-click") {
        const HWND tray = ::FindWindowW(L"TessaroTrayWindow", nullptr);
        // The icon's callback message (WM_APP + 2), version 4: the event and
        // the icon's id in lparam, the anchor point in wparam.
        constexpr UINT CALLBACK_MESSAGE = WM_APP + 2;
        constexpr UINT BALLOON_USER_CLICK = WM_USER + 5;
        constexpr UINT ICON_ID = 1;
        return tray != nullptr && ::PostMessageW(tray, CALLBACK_MESSAGE, 0, MAKELPARAM(BALLOON_USER_CLICK, ICON_ID)) ? 0 : 1;
    }
    const HWND window = ::FindWindowW(L"TessaroMainWindow", nullptr);
    if (window == nullptr) return 1;
    if (argc == 2 && std::wstring(argv[1]) == L"--close") return ::PostMessageW(window, WM_CLOSE, 0, 0) ? 0 : 1;
    ::EnumChildWindows(window, &print_child, 0);
    return 0;
}
