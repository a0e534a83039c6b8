// Command calls as the page (or anything injected into it) could make them:
// a command name and any JSON value as the arguments, into the commands that
// answer at once. The services are harmless: spawning is refused or inert,
// the opener only records, nothing reaches the network.
//
// Input: byte 0 picks the command (a few values pick unknown names), byte 1
// bit 0 whether the launcher accepts a start, the rest is the arguments' JSON
// text (text that is not JSON is passed as a JSON string).
//
// Invariants:
// - every call answers exactly once, before dispatch returns;
// - every rejection is a JSON string; argument errors begin "invalid args "
//   and name the argument and the command, and change nothing;
// - save_settings resolves with exactly the record it read, which is then
//   both the state's settings and what settings.json reads back as;
// - open_url opens only addresses that begin "https://", open_path only
//   paths that exist (a text with a NUL names none), each exactly as given,
//   at most once.

#include "app.h"
#include "command_surface.h"
#include "fuzz_support.h"
#include "server_log.h"
#include "settings.h"
#include "supervisor.h"
#include "text.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace {

using namespace tessaro;

tessaro::fuzz::FuzzApp& fuzz_app() {
    static tessaro::fuzz::FuzzApp app;
    return app;
}

// The commands that answer on the caller's thread, and names that are none.
constexpr std::array<std::string_view, 11> NAMES = {
    "get_info",  "get_logs",  "clear_logs", "start_server", "save_settings", "open_path",
    "open_url",  "",          "GET_INFO",   "save_settings ", "unknown_command",
};

bool is_string_starting(const Json& value, std::string_view start) {
    return value.is_string() && value.get<std::string>().starts_with(start);
}

bool is_argument_error(const Json& value, std::string_view argument, std::string_view command) {
    if (!is_string_starting(value, "invalid args ")) return false;
    const std::string text = value.get<std::string>();
    return text.find(argument) != std::string::npos && text.find(command) != std::string::npos;
}

}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::string_view name = NAMES[data[0] % NAMES.size()];
    const std::string_view json_text(reinterpret_cast<const char*>(data) + 2, size - 2);
    Json arguments = Json::parse(json_text.begin(), json_text.end(), nullptr, false);
    if (arguments.is_discarded()) arguments = Json(text::decode_utf8_lossy(json_text));

    tessaro::fuzz::FuzzApp& fuzz = fuzz_app();
    const Settings before{std::string("/before/browser"), false};
    fuzz.reset(before);
    fuzz.processes.refuse = (data[1] & 1) == 0;
    append_log(fuzz.app(), program_log_entry("info", "a line before the call"));

    CommandSurface surface(fuzz.app());
    int answers = 0;
    std::optional<CommandOutcome> outcome;
    surface.dispatch(name, arguments, [&](CommandOutcome answer) {
        ++answers;
        outcome = std::move(answer);
    });
    FUZZ_CHECK(answers == 1);
    FUZZ_CHECK(outcome.has_value());
    if (!outcome->ok) FUZZ_CHECK(outcome->value.is_string());

    AppState& state = fuzz.app().state();
    const std::optional<Json> settings_argument =
        arguments.is_object() && arguments.contains("settings") ? std::optional<Json>(arguments["settings"])
                                                                : std::nullopt;
    const std::optional<Json> url_argument =
        arguments.is_object() && arguments.contains("url") ? std::optional<Json>(arguments["url"]) : std::nullopt;
    const std::optional<Json> path_argument =
        arguments.is_object() && arguments.contains("path") ? std::optional<Json>(arguments["path"]) : std::nullopt;

    if (name == "get_info") {
        FUZZ_CHECK(outcome->ok && outcome->value.is_object());
    } else if (name == "get_logs") {
        FUZZ_CHECK(outcome->ok && outcome->value.is_array() && outcome->value.size() == 1);
    } else if (name == "clear_logs") {
        FUZZ_CHECK(outcome->ok && outcome->value.is_null());
        FUZZ_CHECK(log_snapshot(fuzz.app()).empty());
    } else if (name == "start_server") {
        // Arguments play no part; the answer follows the launcher alone.
        FUZZ_CHECK(fuzz.processes.spawns == 1);
        FUZZ_CHECK(outcome->ok == !fuzz.processes.refuse);
        FUZZ_CHECK(state.is_running() == !fuzz.processes.refuse);
        if (!outcome->ok) FUZZ_CHECK(is_string_starting(outcome->value, "could not start the server: "));
    } else if (name == "save_settings") {
        const auto read = settings_argument ? settings_from_json(*settings_argument)
                                            : std::expected<Settings, std::string>(std::unexpected("missing"));
        if (read) {
            FUZZ_CHECK(outcome->ok);
            FUZZ_CHECK(outcome->value == to_json(*read));
            FUZZ_CHECK(state.settings() == *read);
            FUZZ_CHECK(load_settings(state.data_dir()) == *read);
        } else {
            FUZZ_CHECK(!outcome->ok);
            FUZZ_CHECK(is_argument_error(outcome->value, "settings", "save_settings"));
            FUZZ_CHECK(state.settings() == before);
        }
    } else if (name == "open_url") {
        if (!url_argument || !url_argument->is_string()) {
            FUZZ_CHECK(!outcome->ok && is_argument_error(outcome->value, "url", "open_url"));
            FUZZ_CHECK(fuzz.opener.urls.empty());
        } else if (url_argument->get<std::string>().starts_with("https://")) {
            FUZZ_CHECK(outcome->ok && outcome->value.is_null());
            FUZZ_CHECK(fuzz.opener.urls.size() == 1 && fuzz.opener.urls[0] == url_argument->get<std::string>());
        } else {
            FUZZ_CHECK(!outcome->ok && outcome->value == "refused");
            FUZZ_CHECK(fuzz.opener.urls.empty());
        }
        FUZZ_CHECK(fuzz.opener.paths.empty());
    } else if (name == "open_path") {
        if (!path_argument || !path_argument->is_string()) {
            FUZZ_CHECK(!outcome->ok && is_argument_error(outcome->value, "path", "open_path"));
            FUZZ_CHECK(fuzz.opener.paths.empty());
        } else if (outcome->ok) {
            // A NUL cannot be part of a file name: the check must not pass on
            // the shorter path in front of it and then open the whole text.
            FUZZ_CHECK(path_argument->get<std::string>().find('\0') == std::string::npos);
            FUZZ_CHECK(fuzz.opener.paths.size() == 1 && fuzz.opener.paths[0] == path_argument->get<std::string>());
        } else {
            FUZZ_CHECK(is_string_starting(outcome->value, "") && outcome->value.get<std::string>().find(" (os error ") !=
                                                                      std::string::npos);
            FUZZ_CHECK(fuzz.opener.paths.empty());
        }
        FUZZ_CHECK(fuzz.opener.urls.empty());
    } else {
        FUZZ_CHECK(!outcome->ok && outcome->value.is_string());
    }

    // Nothing but start_server may start anything, and only save_settings
    // may change the settings.
    if (name != "start_server") FUZZ_CHECK(fuzz.processes.spawns == 0 && !state.is_running());
    if (name != "save_settings") FUZZ_CHECK(state.settings() == before);
    FUZZ_CHECK(fuzz.shell.shows == 0 && fuzz.shell.hides == 0);
    return 0;
}
