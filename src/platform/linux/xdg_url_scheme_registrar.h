#pragma once

#include "platform/url_scheme_registrar.h"

#include <filesystem>
#include <string>

namespace tessaro {

// Registers a scheme the freedesktop way: a hidden desktop entry in the
// user's XDG data home whose Exec line starts `executable` with the address,
// made the default handler of x-scheme-handler/<scheme> in mimeapps.list.
// A bare desktop entry is not enough: GIO only consults mimeapps.list or a
// mimeinfo.cache that nothing would have rebuilt. When a package installed an
// entry of the same id that starts this program, that entry is the handler and
// the user gets none of their own.
class XdgUrlSchemeRegistrar final : public UrlSchemeRegistrar {
public:
    // `desktop_id` names the entry file, e.g. "com.vormant.tessaro.desktop".
    XdgUrlSchemeRegistrar(std::filesystem::path executable, std::string desktop_id, std::string display_name);

    std::expected<void, std::string> register_scheme(std::string_view scheme) override;

private:
    std::filesystem::path m_executable;
    std::string m_desktop_id;
    std::string m_display_name;
};

// The Exec value that runs `program` with the address: the path, quoted only
// where the Desktop Entry rules require it, then " %u". Fails for paths that an Exec line
// cannot carry (relative, or with a line break).
std::expected<std::string, std::string> desktop_exec_line(const std::filesystem::path& program);

}
