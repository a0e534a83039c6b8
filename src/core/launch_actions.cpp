#include "launch_actions.h"

#include "app.h"
#include "server_log.h"
#include "supervisor.h"

namespace tessaro {
namespace {

constexpr std::string_view LAUNCH_PREFIX = "tessaro://";

}

std::string launch_action_text(std::string_view address) {
    while (address.starts_with(LAUNCH_PREFIX)) address.remove_prefix(LAUNCH_PREFIX.size());
    while (address.ends_with('/')) address.remove_suffix(1);
    std::string action(address);
    for (char& c : action) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return action;
}

LaunchAction classify_launch_action(std::string_view action) {
    if (action.empty() || action == "start" || action == "launch" || action == "server") return LaunchAction::Start;
    if (action == "show") return LaunchAction::Show;
    return LaunchAction::Nothing;
}

void handle_launch_urls(App& app, const std::vector<std::string>& addresses) {
    for (const std::string& address : addresses) {
        switch (classify_launch_action(launch_action_text(address))) {
        case LaunchAction::Show:
            app.services().shell.show_main_window();
            break;
        case LaunchAction::Start: {
            // A link that arrives while Tessaro quits changes nothing, not
            // even the log.
            if (app.state().exiting()) break;
            if (app.state().is_running()) {
                append_log(app, program_log_entry(
                                    "info", "Launch requested from the Figma plugin \u2014 already running."));
                break;
            }
            const auto started = supervisor_start(app, build_start_options(app));
            append_log(app, program_log_entry("info", started ? std::string("Started by the Figma plugin.")
                                                              : "Figma plugin asked to start the server, but: " +
                                                                    started.error()));
            break;
        }
        case LaunchAction::Nothing:
            break;
        }
    }
}

std::vector<std::string> launch_addresses(const std::vector<std::string>& arguments) {
    std::vector<std::string> addresses;
    for (const std::string& argument : arguments) {
        if (argument.starts_with(LAUNCH_PREFIX)) addresses.push_back(argument);
    }
    return addresses;
}

void handle_second_instance(App& app, const std::vector<std::string>& arguments) {
    const std::vector<std::string> addresses = launch_addresses(arguments);
    if (addresses.empty()) {
        app.services().shell.show_main_window();
    } else {
        handle_launch_urls(app, addresses);
    }
}

}
