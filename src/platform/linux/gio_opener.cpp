#include "gio_opener.h"

#include <gio/gio.h>

namespace tessaro {
namespace {

std::expected<void, std::string> launch_uri(const char* uri) {
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(uri, nullptr, &error)) {
        std::string text = error != nullptr ? error->message : "no application can open it";
        if (error != nullptr) g_error_free(error);
        return std::unexpected(text);
    }
    return {};
}

}

std::expected<void, std::string> GioOpener::open_path(const std::filesystem::path& path) {
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
    if (ec) return std::unexpected(ec.message());
    // Folders only: the default handler of a file may be a program that runs it.
    if (!std::filesystem::is_directory(absolute, ec)) return std::unexpected("not a folder: " + absolute.string());
    GError* error = nullptr;
    gchar* uri = g_filename_to_uri(absolute.c_str(), nullptr, &error);
    if (uri == nullptr) {
        std::string text = error != nullptr ? error->message : "invalid path";
        if (error != nullptr) g_error_free(error);
        return std::unexpected(text);
    }
    auto opened = launch_uri(uri);
    g_free(uri);
    return opened;
}

std::expected<void, std::string> GioOpener::open_url(const std::string& url) {
    return launch_uri(url.c_str());
}

}
