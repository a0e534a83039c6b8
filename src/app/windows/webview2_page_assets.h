#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace tessaro::webview2 {

// The control page's files and the bridge script, compiled into the program
// (generated from the list in webview2.cmake): "/index.html", "/styles.css",
// "/app.js", and BRIDGE_SCRIPT_KEY, which the page cannot ask for.
std::optional<std::span<const unsigned char>> embedded_file(std::string_view key);

inline constexpr std::string_view BRIDGE_SCRIPT_KEY = "bridge";

}
