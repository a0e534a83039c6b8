#include "atomic_file.h"

#include "text.h"
#include "win32_text.h"

#include <windows.h>

#include <algorithm>
#include <string>

namespace tessaro {
std::expected<void, std::string> write_file_atomically(const std::filesystem::path& target, std::string_view contents) {
    const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
    // A name of our own beside the target: same volume, so the replace is a rename.
    LARGE_INTEGER stamp{};
    ::QueryPerformanceCounter(&stamp);
    const std::filesystem::path temporary =
        folder / (L"." + target.filename().wstring() + L"." + std::to_wstring(::GetCurrentProcessId()) + L"." +
                  std::to_wstring(stamp.QuadPart) + L".tmp");
    HANDLE file = ::CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_WRITE_THROUGH, nullptr);
    if (file == INVALID_HANDLE_VALUE) return std::unexpected(win32::error_text("could not create a temporary file", ::GetLastError()));

    const auto fail = [&](std::string_view what) {
        const DWORD error = ::GetLastError();
        ::CloseHandle(file);
        ::DeleteFileW(temporary.c_str());
        return std::unexpected(win32::error_text(what, error));
    };
    std::size_t written = 0;
    while (written < contents.size()) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(contents.size() - written, 1u << 30));
        DWORD n = 0;
        if (!::WriteFile(file, contents.data() + written, chunk, &n, nullptr)) return fail("could not write");
        written += n;
    }
    if (!::FlushFileBuffers(file)) return fail("could not flush to disk");
    if (!::CloseHandle(file)) {
        const DWORD error = ::GetLastError();
        ::DeleteFileW(temporary.c_str());
        return std::unexpected(win32::error_text("could not close", error));
    }
    // MoveFileEx with write-through returns only once the rename is on disk.
    if (!::MoveFileExW(temporary.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        const DWORD error = ::GetLastError();
        ::DeleteFileW(temporary.c_str());
        return std::unexpected(win32::error_text("could not replace " + text::path_to_display(target), error));
    }
    return {};
}

}
