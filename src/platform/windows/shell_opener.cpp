#include "shell_opener.h"

#include "text.h"
#include "win32_text.h"

#include <windows.h>
#include <shellapi.h>

namespace tessaro {
namespace {

std::expected<void, std::string> shell_open(const std::wstring& target) {
    const auto result = reinterpret_cast<INT_PTR>(
        ::ShellExecuteW(nullptr, L"open", target.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    // Values above 32 mean success; below, the value is the error.
    if (result > 32) return {};
    return std::unexpected(win32::error_text("ShellExecuteW", static_cast<unsigned long>(result)));
}

}

std::expected<void, std::string> ShellOpener::open_path(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::path absolute = std::filesystem::absolute(path, ec);
    if (ec) return std::unexpected(ec.message());
    // Only something that exists is opened: ShellExecute would otherwise try
    // to make sense of the text in other ways.
    if (!std::filesystem::exists(absolute, ec)) return std::unexpected("no such file or folder: " + text::path_to_display(absolute));
    return shell_open(absolute.make_preferred().wstring());
}

std::expected<void, std::string> ShellOpener::open_url(const std::string& url) {
    // Secure web addresses only; a "file:" or other scheme could start a program.
    if (!url.starts_with("https://")) {
        return std::unexpected("only web addresses can be opened: " + url);
    }
    for (const char c : url) {
        if (static_cast<unsigned char>(c) < 0x21 || c == '"') return std::unexpected("not a valid web address: " + url);
    }
    return shell_open(win32::widen(url));
}

}
