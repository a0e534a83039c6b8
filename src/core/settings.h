#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include "json.h"
#include <optional>
#include <string>
#include <string_view>

namespace tessaro {

// The user's two choices, kept in settings.json in the data folder.
struct Settings {
    std::optional<std::string> browserPath;  // absent: the server finds a browser itself
    bool autostartServer = true;

    bool operator==(const Settings&) const = default;
};

inline constexpr std::string_view SETTINGS_FILE_NAME = "settings.json";
// A larger settings.json counts as damaged: the defaults apply.
inline constexpr std::size_t SETTINGS_FILE_LIMIT = 1024 * 1024;

// Reads a Settings record from an already parsed JSON value (a command
// argument): an object whose browserPath is a string or null and whose
// autostartServer is a boolean; missing keys take their defaults, other keys
// are ignored. The error names the offending member.
std::expected<Settings, std::string> settings_from_json(const Json& value);

// Reads the text of settings.json: the rules above, plus valid UTF-8, strict
// JSON with only white space around the object, and no key given twice.
std::expected<Settings, std::string> parse_settings_text(std::string_view text);

// {"browserPath": string|null, "autostartServer": bool}, keys in that order.
Json to_json(const Settings& settings);

// The exact bytes written to settings.json: four lines, two-space indent, LF
// line ends, no line end after the closing brace (52 bytes for the defaults).
std::string settings_file_text(const Settings& settings);

// Reads settings.json from the data folder; any problem gives the defaults.
Settings load_settings(const std::filesystem::path& data_dir);

// Writes settings.json atomically into the data folder, creating the folder first.
std::expected<void, std::string> write_settings_file(const std::filesystem::path& data_dir, const Settings& settings);

}
