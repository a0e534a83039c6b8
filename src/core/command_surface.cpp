#include "command_surface.h"

#include "app.h"
#include "info_report.h"
#include "server_log.h"
#include "settings.h"
#include "supervisor.h"

#include <algorithm>
#include <array>
#include <expected>
#include <system_error>
#include <utility>

namespace tessaro {
namespace {

constexpr std::array<std::string_view, 10> COMMAND_NAMES = {
    "get_info", "get_logs", "clear_logs", "get_health", "start_server",
    "stop_server", "restart_server", "save_settings", "open_path", "open_url",
};

CommandOutcome resolved(Json value = nullptr) {
    return CommandOutcome{true, std::move(value)};
}

CommandOutcome rejected(std::string text) {
    return CommandOutcome{false, Json(std::move(text))};
}

std::string invalid_args(std::string_view argument, std::string_view command, std::string_view reason) {
    return "invalid args `" + std::string(argument) + "` for command `" + std::string(command) + "`: " + std::string(reason);
}

// The named argument as a JSON value of the object, or the argument error.
std::expected<const Json*, std::string> argument(const Json& arguments, std::string_view name,
                                                 std::string_view command) {
    if (!arguments.is_object()) return std::unexpected(invalid_args(name, command, "arguments must be an object"));
    const auto it = arguments.find(name);
    if (it == arguments.end()) {
        return std::unexpected(invalid_args(name, command, "missing required key " + std::string(name)));
    }
    return &*it;
}

std::expected<std::string, std::string> string_argument(const Json& arguments, std::string_view name,
                                                        std::string_view command) {
    auto value = argument(arguments, name, command);
    if (!value) return std::unexpected(value.error());
    if (!(*value)->is_string()) {
        return std::unexpected(invalid_args(name, command, std::string("expected a string, got ") + (*value)->type_name()));
    }
    return (*value)->get<std::string>();
}

std::string os_error_text(const std::error_code& ec) {
    return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

}

std::span<const std::string_view> CommandSurface::command_names() {
    return COMMAND_NAMES;
}

bool CommandSurface::is_command(std::string_view name) {
    return std::ranges::find(COMMAND_NAMES, name) != COMMAND_NAMES.end();
}

void CommandSurface::dispatch(std::string_view name, const Json& arguments, CommandCompletion done) {
    App& app = m_app;
    if (name == "get_info") {
        done(resolved(build_info_report(app)));
    } else if (name == "get_logs") {
        Json entries = Json::array();
        for (const LogEntry& entry : log_snapshot(app)) entries.push_back(to_json(entry));
        done(resolved(std::move(entries)));
    } else if (name == "clear_logs") {
        clear_log(app);
        done(resolved());
    } else if (name == "get_health") {
        app.tasks().spawn([&app, done = std::move(done)]() mutable { done(resolved(check_health(app))); });
    } else if (name == "start_server") {
        const auto started = supervisor_start(app, build_start_options(app));
        done(started ? resolved() : rejected(started.error()));
    } else if (name == "stop_server") {
        app.tasks().spawn([&app, done = std::move(done)]() mutable {
            supervisor_stop(app);
            done(resolved());
        });
    } else if (name == "restart_server") {
        app.tasks().spawn([&app, done = std::move(done)]() mutable {
            const auto restarted = supervisor_restart(app);
            done(restarted ? resolved() : rejected(restarted.error()));
        });
    } else if (name == "save_settings") {
        const auto value = argument(arguments, "settings", name);
        if (!value) return done(rejected(value.error()));
        const auto settings = settings_from_json(**value);
        if (!settings) return done(rejected(invalid_args("settings", name, settings.error())));
        AppState& state = app.state();
        // The file is the truth: memory takes the new values only once they
        // are safely on disk. A restart reading the settings meanwhile starts
        // with the old values or the saved ones, never with values that a
        // failed write would then take back. Saying "saved" for values gone
        // at the next start would mislead, so a failure is told and changes
        // nothing.
        const auto written = write_settings_file(state.data_dir(), *settings);
        if (!written) return done(rejected("could not save the settings: " + written.error()));
        state.replace_settings(*settings);
        done(resolved(to_json(*settings)));
    } else if (name == "open_path") {
        const auto path = string_argument(arguments, "path", name);
        if (!path) return done(rejected(path.error()));
        std::error_code ec;
        // The system reads a path only up to a NUL, so the check would pass
        // on a shorter path than the one handed to the opener.
        if (path->find('\0') != std::string::npos) ec = std::make_error_code(std::errc::invalid_argument);
        std::filesystem::file_status found;
        if (!ec) found = std::filesystem::status(*path, ec);
        if (ec) return done(rejected(os_error_text(ec)));
        // The page opens folders only; handing a file to the default handler
        // could run a program or a script.
        if (!std::filesystem::is_directory(found)) {
            return done(rejected(std::string(NOT_A_FOLDER_TEXT) + *path));
        }
        const auto opened = app.services().opener.open_path(*path);
        done(opened ? resolved() : rejected(opened.error()));
    } else if (name == "open_url") {
        const auto url = string_argument(arguments, "url", name);
        if (!url) return done(rejected(url.error()));
        if (!url->starts_with("https://")) return done(rejected("refused"));
        const auto opened = app.services().opener.open_url(*url);
        done(opened ? resolved() : rejected(opened.error()));
    } else {
        done(rejected("unknown command: " + std::string(name)));
    }
}

}
