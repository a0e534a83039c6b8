#include "xdg_url_scheme_registrar.h"

#include "atomic_file.h"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include <optional>
#include <string_view>
#include <system_error>

namespace tessaro {
namespace {

std::string take_error(GError* error, const char* fallback) {
    std::string text = error != nullptr ? error->message : fallback;
    if (error != nullptr) g_error_free(error);
    return text;
}

// The program an Exec line starts, as a canonical path; empty when it names
// none that exists.
std::filesystem::path exec_program(const std::string& exec) {
    gint argc = 0;
    gchar** argv = nullptr;
    if (!g_shell_parse_argv(exec.c_str(), &argc, &argv, nullptr)) return {};
    std::string first = argc > 0 ? argv[0] : "";
    g_strfreev(argv);
    for (std::size_t at = 0; (at = first.find("%%", at)) != std::string::npos; ++at) first.erase(at, 1);
    if (!first.empty() && !g_path_is_absolute(first.c_str())) {
        gchar* found = g_find_program_in_path(first.c_str());
        first = found != nullptr ? found : "";
        g_free(found);
    }
    std::error_code ec;
    std::filesystem::path program = first.empty() ? std::filesystem::path() : std::filesystem::canonical(first, ec);
    return ec ? std::filesystem::path() : program;
}

// The system-wide desktop entry of `desktop_id` (the one a package installs),
// if it starts this very program. Only the first system folder that holds the
// id counts: it is the one every launcher reads.
std::optional<std::filesystem::path> packaged_entry_for(const std::string& desktop_id,
                                                        const std::filesystem::path& executable) {
    for (const gchar* const* dir = g_get_system_data_dirs(); *dir != nullptr; ++dir) {
        const std::filesystem::path file = std::filesystem::path(*dir) / "applications" / desktop_id;
        std::error_code ec;
        if (!std::filesystem::is_regular_file(file, ec)) continue;
        GKeyFile* keys = g_key_file_new();
        gchar* exec = nullptr;
        if (g_key_file_load_from_file(keys, file.c_str(), G_KEY_FILE_NONE, nullptr)) {
            exec = g_key_file_get_string(keys, G_KEY_FILE_DESKTOP_GROUP, G_KEY_FILE_DESKTOP_KEY_EXEC, nullptr);
        }
        g_key_file_free(keys);
        const std::filesystem::path program = exec != nullptr ? exec_program(exec) : std::filesystem::path();
        g_free(exec);
        const std::filesystem::path self = std::filesystem::canonical(executable, ec);
        if (!program.empty() && !ec && program == self) return file;
        return std::nullopt;
    }
    return std::nullopt;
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
    // A path without reserved characters goes unquoted: launchers that read
    // Exec themselves (xdg-open outside GNOME and KDE) take its first word as
    // the program, quotes and all. A literal % is written %% either way, so
    // it is not read as a field code.
    constexpr std::string_view reserved = " \t\"'\\><~|&;$*?#()`";
    if (path.find_first_of(reserved) == std::string::npos) {
        std::string exec;
        for (const char c : path) exec += c == '%' ? std::string("%%") : std::string(1, c);
        return exec + " %u";
    }
    // Two layers: inside the double quotes of an Exec argument, " ` $ \ take a
    // backslash; the desktop file's string syntax then doubles every backslash.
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
    const std::filesystem::path own_entry = dir / m_desktop_id;
    const std::string mime_type = "x-scheme-handler/" + std::string(scheme);

    std::filesystem::path entry_file;
    if (auto packaged = packaged_entry_for(m_desktop_id, m_executable)) {
        // Installed by a package whose entry already starts this program: an
        // entry of the user's own would hide it and outlive the package, so
        // only the user's choice of handler is recorded.
        std::error_code ec;
        std::filesystem::remove(own_entry, ec);
        if (ec) return std::unexpected("could not remove " + own_entry.string() + ": " + ec.message());
        entry_file = *packaged;
    } else {
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        if (ec) return std::unexpected("could not create " + dir.string() + ": " + ec.message());
        // The program alone, for the actions: the line without its " %u".
        const std::string program = exec->substr(0, exec->size() - 3);
        // The entry carries the window's application id, so a desktop finds
        // the actions here; they hand their option to the running instance.
        const std::string entry = "[Desktop Entry]\n"
                                  "Type=Application\n"
                                  "Name=" + m_display_name + "\n"
                                  "Exec=" + *exec + "\n"
                                  "MimeType=" + mime_type + ";\n"
                                  "NoDisplay=true\n"
                                  "Terminal=false\n"
                                  "Actions=restart-server;quit;\n"
                                  "\n"
                                  "[Desktop Action restart-server]\n"
                                  "Name=Restart server\n"
                                  "Exec=" + program + " --restart-server\n"
                                  "\n"
                                  "[Desktop Action quit]\n"
                                  "Name=Quit\n"
                                  "Exec=" + program + " --quit\n";
        if (auto written = write_file_atomically(own_entry, entry); !written) return std::unexpected(written.error());
        entry_file = own_entry;
    }

    // From the file rather than by id: GIO may have scanned the applications
    // folder before the entry existed, and this keeps the id all the same.
    GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry_file.c_str());
    if (info == nullptr) return std::unexpected("GIO could not read " + entry_file.string());
    GError* error = nullptr;
    const gboolean made_default = g_app_info_set_as_default_for_type(G_APP_INFO(info), mime_type.c_str(), &error);
    g_object_unref(info);
    if (!made_default) return std::unexpected(take_error(error, "could not make it the default handler"));
    return {};
}

}
