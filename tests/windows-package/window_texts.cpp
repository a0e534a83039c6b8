// Prints the texts of the child windows of Tessaro's main window, one per
// line as "class<TAB>text" in UTF-8, so a test on the build machine can read
// what the window says. With --close, asks the window to close instead (as
// its close button does). Exit 1 when the window is not there.
#include <windows.h>

#include <cstdio>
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

}

int wmain(int argc, wchar_t** argv) {
    const HWND window = ::FindWindowW(L"TessaroMainWindow", nullptr);
    if (window == nullptr) return 1;
    if (argc == 2 && std::wstring(argv[1]) == L"--close") return ::PostMessageW(window, WM_CLOSE, 0, 0) ? 0 : 1;
    ::EnumChildWindows(window, &print_child, 0);
    return 0;
}
