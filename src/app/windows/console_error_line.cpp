#include "console_error_line.h"

#include "unique_handle.h"
#include "win32_text.h"

#include <windows.h>

#include <string>

namespace tessaro {

void write_error_line(std::string_view line) {
    const HANDLE err = ::GetStdHandle(STD_ERROR_HANDLE);
    if (err != nullptr && err != INVALID_HANDLE_VALUE) {
        const std::string text = std::string(line) + "\n";
        DWORD written = 0;
        // Fails on a handle of a console we have left: then borrow it below.
        if (::WriteFile(err, text.data(), static_cast<DWORD>(text.size()), &written, nullptr)) return;
    }
    if (!::AttachConsole(ATTACH_PARENT_PROCESS)) return;
    {
        win32::UniqueHandle console(::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                                  nullptr, OPEN_EXISTING, 0, nullptr));
        if (console) {
            const std::wstring text = win32::widen(line) + L"\r\n";
            DWORD written = 0;
            ::WriteConsoleW(console.get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
        }
    }
    // Let go at once: closing that console must never end Tessaro.
    ::FreeConsole();
}

void leave_inherited_console() {
    // Fails harmlessly when there is none.
    ::FreeConsole();
}

}
