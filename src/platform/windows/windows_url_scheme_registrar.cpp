#include "windows_url_scheme_registrar.h"

#include "text.h"
#include "win32_text.h"

#include <windows.h>

namespace tessaro {
namespace {

struct KeyCloser {
    HKEY key;
    ~KeyCloser() {
        if (key != nullptr) ::RegCloseKey(key);
    }
};

std::expected<void, std::string> set_string(const std::wstring& key_path, const wchar_t* name, const std::wstring& value) {
    HKEY key = nullptr;
    const LSTATUS created = ::RegCreateKeyExW(HKEY_CURRENT_USER, key_path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                              KEY_SET_VALUE, nullptr, &key, nullptr);
    if (created != ERROR_SUCCESS) return std::unexpected(win32::error_text("RegCreateKeyExW", static_cast<unsigned long>(created)));
    const KeyCloser closer{key};
    const auto bytes = static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t));
    const LSTATUS set = ::RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()), bytes);
    if (set != ERROR_SUCCESS) return std::unexpected(win32::error_text("RegSetValueExW", static_cast<unsigned long>(set)));
    return {};
}

bool valid_scheme(std::string_view scheme) {
    if (scheme.empty() || !((scheme[0] >= 'a' && scheme[0] <= 'z') || (scheme[0] >= 'A' && scheme[0] <= 'Z'))) return false;
    for (const char c : scheme) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
                        c == '-' || c == '.';
        if (!ok) return false;
    }
    return true;
}

}

std::expected<std::wstring, std::string> scheme_open_command(const std::filesystem::path& executable) {
    const std::wstring path = std::filesystem::path(executable).make_preferred().wstring();
    if (!executable.is_absolute()) return std::unexpected("the program's path is not absolute: " + text::path_to_display(executable));
    if (path.find(L'"') != std::wstring::npos) return std::unexpected("the program's path holds a quote");
    return L"\"" + path + L"\" \"%1\"";
}

WindowsUrlSchemeRegistrar::WindowsUrlSchemeRegistrar(std::filesystem::path executable, std::string display_name,
                                                     std::wstring classes_root)
    : m_executable(std::move(executable)), m_display_name(std::move(display_name)), m_classes_root(std::move(classes_root)) {}

std::expected<void, std::string> WindowsUrlSchemeRegistrar::register_scheme(std::string_view scheme) {
    if (!valid_scheme(scheme)) return std::unexpected("not a valid scheme name: " + std::string(scheme));
    auto command = scheme_open_command(m_executable);
    if (!command) return std::unexpected(command.error());
    const std::wstring root = m_classes_root + L"\\" + win32::widen(scheme);
    const std::wstring quoted_exe = L"\"" + std::filesystem::path(m_executable).make_preferred().wstring() + L"\"";
    // The command is written last: a half-written registration never opens anything.
    if (auto done = set_string(root, nullptr, L"URL:" + win32::widen(m_display_name)); !done) return done;
    if (auto done = set_string(root, L"URL Protocol", L""); !done) return done;
    if (auto done = set_string(root + L"\\DefaultIcon", nullptr, quoted_exe + L",0"); !done) return done;
    return set_string(root + L"\\shell\\open\\command", nullptr, *command);
}

}
