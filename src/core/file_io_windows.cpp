#include "file_io.h"

#include <windows.h>

#include <algorithm>

namespace tessaro {

std::optional<std::string> read_whole_file(const std::filesystem::path& path, std::size_t limit) {
    // Others may keep the file open for writing or replace it meanwhile; we
    // only read. A named pipe or device in its place is refused below, so the
    // read can never wait on a writer.
    HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return std::nullopt;
    struct Closer {
        HANDLE handle;
        ~Closer() { ::CloseHandle(handle); }
    } closer{file};
    BY_HANDLE_FILE_INFORMATION info{};
    if (::GetFileType(file) != FILE_TYPE_DISK || !::GetFileInformationByHandle(file, &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return std::nullopt;
    }
    std::string contents;
    char buffer[16 * 1024];
    for (;;) {
        DWORD n = 0;
        const auto wanted = static_cast<DWORD>(std::min(sizeof buffer, limit + 1 - contents.size()));
        if (!::ReadFile(file, buffer, wanted, &n, nullptr)) return std::nullopt;
        if (n == 0) break;
        contents.append(buffer, n);
        if (contents.size() > limit) return std::nullopt;
    }
    return contents;
}

std::error_code copy_into_new_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    // Windows has no umask: the new file inherits the folder's access list.
    std::error_code ec;
    std::filesystem::copy_file(from, to, ec);
    return ec;
}

}
