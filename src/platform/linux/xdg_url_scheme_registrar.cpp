#include "xdg_url_scheme_registrar.h"

#include "atomic_file.h"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include <system_error>

namespace tessaro {
namespace {

std::string take_error(GError* error, const char* fallback) {
    std::string text = error != nullptr ? error->message : fallback;
    if (error != nullptr) g_error_free(error);
    return text;
}

}

XdgUrlSchemeRegistrar::XdgUrlSchemeRegistrar(std::filesystem::path executable, std::string desktop_id,
                                             std::string display_name)
    : m_executable(std::move(executable)), m_desktop_id(std::move(desktop_id)), m_display_name(std::move(display_name)) {}

std::expected<std::string, std::string> desktop_exec_line(const std::filesystem::path& program) {
    const std::string path = program.string();
    if (!program.is_absolute()) return std::unexpected("not an absolute path: " + path);
    // Exec is one line, and the quoting rules have no escape for a line break.
    if (path.find_first_of("\r\n") != std::string::npos) return std::unexpected("the program path holds a line break");
    // Two layers: inside the double quotes of an Exec argument, " ` $ \ take a
    // backslash; the desktop file's string syntax then doubles every backslash.
    // A literal % must be written %% so it is not read as a field code.
    std::string exec = "\"";
    for (const char c : path) {
        switch (c) {
        case '"': exec += "\\\\\""; break;
        case '`': exec += "\\\\`"; break;
        case '$': exec += "\\\\$"; break;
        case '\\': exec += "\\\\\\\\"; break;
        case '%': exec += "%%"; break;
        default: exec += c;
        }
    }
    exec += "\" %u";
    return exec;
}

std::expected<void, std::string> XdgUrlSchemeRegistrar::register_scheme(std::string_view scheme) {
    auto exec = desktop_exec_line(m_executable);
    if (!exec) return std::unexpected(exec.error());

    const char* data_home = g_get_user_data_dir();
    if (data_home == nullptr || !g_path_is_absolute(data_home)) {
        return std::unexpected("the user's data folder is unknown");
    }
    const std::filesystem::path dir = std::filesystem::path(data_home) / "applications";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return std::unexpected("could not create " + dir.string() + ": " + ec.message());

    const std::string mime_type = "x-scheme-handler/" + std::string(scheme);
    const std::string entry = "[Desktop Entry]\n"
                              "Type=Application\n"
                              "Name=" + m_display_name + "\n"
                              "Exec=" + *exec + "\n"
                              "MimeType=" + mime_type + ";\n"
                              "NoDisplay=true\n"
                              "Terminal=false\n";
    const std::filesystem::path file = dir / m_desktop_id;
    if (auto written = write_file_atomically(file, entry); !written) return std::unexpected(written.error());

    // From the file rather than by id: GIO may have scanned the applications
    // folder before the entry existed, and this keeps the id all the same.
    GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(file.c_str());
    if (info == nullptr) return std::unexpected("GIO could not read " + file.string());
    GError* error = nullptr;
    const gboolean made_default = g_app_info_set_as_default_for_type(G_APP_INFO(info), mime_type.c_str(), &error);
    g_object_unref(info);
    if (!made_default) return std::unexpected(take_error(error, "could not make it the default handler"));
    return {};
}

}
