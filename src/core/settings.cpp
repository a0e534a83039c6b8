#include "settings.h"

#include "atomic_file.h"
#include "display_text.h"
#include "file_io.h"
#include "text.h"

#include <set>

namespace tessaro {
namespace {

// Checks the members of an object one at a time, so the first bad one is named.
std::expected<Settings, std::string> read_members(const Json& value) {
    if (!value.is_object()) return std::unexpected("settings must be a JSON object");
    Settings settings;
    if (const auto it = value.find("browserPath"); it != value.end()) {
        if (it->is_string()) {
            settings.browserPath = it->get<std::string>();
        } else if (!it->is_null()) {
            return std::unexpected("browserPath must be a string or null");
        }
    }
    if (const auto it = value.find("autostartServer"); it != value.end()) {
        if (!it->is_boolean()) return std::unexpected("autostartServer must be true or false");
        settings.autostartServer = it->get<bool>();
    }
    return settings;
}

// The path is handed to the server in its environment, where a NUL ends the
// variable early (and on Windows can start another), and no browser's path
// holds any control character.
bool browser_path_has_control_character(const Settings& settings) {
    return settings.browserPath && text::has_control_character(*settings.browserPath);
}

// Sees which keys the outermost object names, and nothing else: the reader
// keeps one of two equal keys, so a repeat has to be caught while reading.
struct TopLevelKeys {
    int depth = 0;
    bool repeated = false;
    std::set<std::string> seen;  // ordered: no crafted set of keys makes it slow

    bool null() { return true; }
    bool boolean(bool) { return true; }
    bool number_integer(Json::number_integer_t) { return true; }
    bool number_unsigned(Json::number_unsigned_t) { return true; }
    bool number_float(Json::number_float_t, const std::string&) { return true; }
    bool string(std::string&) { return true; }
    bool binary(Json::binary_t&) { return true; }
    bool start_object(std::size_t) { return ++depth, true; }
    bool end_object() { return --depth, true; }
    bool start_array(std::size_t) { return ++depth, true; }
    bool end_array() { return --depth, true; }
    bool key(std::string& name) {
        if (depth == 1 && !seen.insert(name).second) repeated = true;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const Json::exception&) { return false; }
};

}

std::expected<Settings, std::string> settings_from_json(const Json& value) {
    auto settings = read_members(value);
    if (settings && browser_path_has_control_character(*settings)) {
        return std::unexpected("browserPath must not contain control characters");
    }
    return settings;
}

std::expected<Settings, std::string> parse_settings_text(std::string_view text) {
    if (!text::is_valid_utf8(text)) return std::unexpected("settings.json is not valid UTF-8");
    // The JSON reader would skip a byte-order mark; the file is written without
    // one and anything else before the object is not JSON.
    if (text.starts_with("\xEF\xBB\xBF")) return std::unexpected("settings.json starts with a byte-order mark");

    // Read in linear time, as all outside JSON: the nesting is checked before
    // anything is built, then the value is read, then its keys are counted.
    if (!json_nesting_within(text, MAX_JSON_DEPTH)) return std::unexpected("settings.json nests too deeply");
    const Json value = Json::parse(text.begin(), text.end(), nullptr, false);
    if (value.is_discarded()) return std::unexpected("settings.json is not valid JSON");
    TopLevelKeys keys;
    (void)Json::sax_parse(text.begin(), text.end(), &keys);
    if (keys.repeated) return std::unexpected("settings.json names a key twice");
    auto settings = read_members(value);
    // A path that could never be saved is no choice of the user's: it is
    // ignored like a missing one, and the rest of the file still applies.
    if (settings && browser_path_has_control_character(*settings)) settings->browserPath.reset();
    return settings;
}

Json to_json(const Settings& settings) {
    Json j;
    j["browserPath"] = settings.browserPath ? Json(*settings.browserPath) : nullptr;
    j["autostartServer"] = settings.autostartServer;
    return j;
}

std::string settings_file_text(const Settings& settings) {
    const Json path = settings.browserPath ? Json(*settings.browserPath) : Json(nullptr);
    std::string out = "{\n  \"browserPath\": ";
    out += path.dump(-1, ' ', false, Json::error_handler_t::replace);
    out += ",\n  \"autostartServer\": ";
    out += settings.autostartServer ? "true" : "false";
    out += "\n}";
    return out;
}

Settings load_settings(const std::filesystem::path& data_dir) {
    // A real file is about 60 bytes; a larger one is damaged, and is not
    // worth reading, holding or parsing at start-up.
    const auto contents = read_whole_file(data_dir / SETTINGS_FILE_NAME, SETTINGS_FILE_LIMIT);
    if (!contents) return {};
    return parse_settings_text(*contents).value_or(Settings{});
}

std::expected<void, std::string> write_settings_file(const std::filesystem::path& data_dir,
                                                     const Settings& settings) {
    std::error_code ec;
    if (!data_dir.empty()) std::filesystem::create_directories(data_dir, ec);
    return write_file_atomically(data_dir / SETTINGS_FILE_NAME, settings_file_text(settings));
}

}
