#include "settings.h"

#include "atomic_file.h"
#include "file_io.h"
#include "text.h"

#include <set>
#include <vector>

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

}

std::expected<Settings, std::string> settings_from_json(const Json& value) {
    return read_members(value);
}

std::expected<Settings, std::string> parse_settings_text(std::string_view text) {
    if (!text::is_valid_utf8(text)) return std::unexpected("settings.json is not valid UTF-8");
    // The JSON reader would skip a byte-order mark; the file is written without
    // one and anything else before the object is not JSON.
    if (text.starts_with("\xEF\xBB\xBF")) return std::unexpected("settings.json starts with a byte-order mark");

    // The reader keeps the last of two equal keys; a file that names a key
    // twice is ambiguous, so the callback refuses it at the top level.
    bool duplicate = false;
    std::vector<std::set<std::string>> keys_per_object;
    const Json::parser_callback_t track_keys = [&](int depth, Json::parse_event_t event,
                                                             Json& parsed) {
        using Event = Json::parse_event_t;
        if (event == Event::object_start) {
            keys_per_object.emplace_back();
        } else if (event == Event::object_end) {
            if (!keys_per_object.empty()) keys_per_object.pop_back();
        } else if (event == Event::key && depth == 1 && keys_per_object.size() == 1) {
            if (!keys_per_object.back().insert(parsed.get<std::string>()).second) duplicate = true;
        }
        return true;
    };
    const Json value = Json::parse(text.begin(), text.end(), track_keys, false);
    if (value.is_discarded()) return std::unexpected("settings.json is not valid JSON");
    if (duplicate) return std::unexpected("settings.json names a key twice");
    return read_members(value);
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
    const auto contents = read_whole_file(data_dir / SETTINGS_FILE_NAME);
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
