#include "page_assets.h"

namespace tessaro {

std::string_view page_content_type(std::string_view path) {
    if (path.ends_with(".html")) return "text/html; charset=utf-8";
    if (path.ends_with(".css")) return "text/css; charset=utf-8";
    if (path.ends_with(".js")) return "text/javascript; charset=utf-8";
    if (path.ends_with(".json")) return "application/json";
    if (path.ends_with(".png")) return "image/png";
    if (path.ends_with(".svg")) return "image/svg+xml";
    return "application/octet-stream";
}

std::optional<std::string> page_asset_key(std::string_view path) {
    if (path.empty() || path == "/") return "/index.html";
    // Whatever a lookup would make of them, these are not page files.
    if (path.front() != '/' || path.find("/..") != std::string_view::npos ||
        path.find('\\') != std::string_view::npos || path.find('%') != std::string_view::npos) {
        return std::nullopt;
    }
    return std::string(path);
}

std::string asset_not_found(std::string_view path) {
    return "asset not found: " + std::string(path);
}

}
