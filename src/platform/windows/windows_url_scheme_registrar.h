#pragma once

#include "platform/url_scheme_registrar.h"

#include <filesystem>
#include <string>

namespace tessaro {

// Registers a scheme for the current user under HKCU\Software\Classes\<scheme>
// (no administrator rights needed): a URL protocol whose open command starts
// `executable` with the address as its one argument.
class WindowsUrlSchemeRegistrar final : public UrlSchemeRegistrar {
public:
    // `classes_root` is the key under HKEY_CURRENT_USER that holds the classes
    // ("Software\\Classes"); tests give a key of their own.
    WindowsUrlSchemeRegistrar(std::filesystem::path executable, std::string display_name,
                              std::wstring classes_root = L"Software\\Classes");
    std::expected<void, std::string> register_scheme(std::string_view scheme) override;

private:
    std::filesystem::path m_executable;
    std::string m_display_name;
    std::wstring m_classes_root;
};

// The open command: the executable's path quoted, then "%1" quoted, so paths
// with spaces and addresses with spaces each stay one argument. Fails for a
// path that cannot be quoted (relative, or holding a quote).
std::expected<std::wstring, std::string> scheme_open_command(const std::filesystem::path& executable);

}
