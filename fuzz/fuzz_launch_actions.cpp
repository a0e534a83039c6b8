// Launch addresses as another program may open them: arbitrary lists of texts.
//
// Input: the first byte picks the route and the services' behaviour, the rest
// is the list, one address per line.
//
// Invariants:
// - the action text is what the documented three steps give (checked against
//   a separate, deliberately plain reading of those steps);
// - only the documented effects happen: the window is shown once per "show"
//   address (or once for a second start without addresses), a start request
//   writes exactly one "info" entry tagged "Server" with one of the three
//   texts, and nothing else reaches the log;
// - the launcher is asked to spawn only for a start request while no server
//   runs, never for any other address.

#include "app.h"
#include "fuzz_support.h"
#include "launch_actions.h"
#include "server_log.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using namespace tessaro;

tessaro::fuzz::FuzzApp& fuzz_app() {
    static tessaro::fuzz::FuzzApp app;
    return app;
}

// The three steps as written, one character test at a time.
std::string expected_action(const std::string& address) {
    const std::string prefix = "tessaro://";
    std::size_t begin = 0;
    while (address.size() - begin >= prefix.size() && address.compare(begin, prefix.size(), prefix) == 0) {
        begin += prefix.size();
    }
    std::size_t end = address.size();
    while (end > begin && address[end - 1] == '/') --end;
    std::string action;
    for (std::size_t i = begin; i < end; ++i) {
        const char c = address[i];
        action += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
    }
    return action;
}

bool is_start_word(const std::string& action) {
    return action.empty() || action == "start" || action == "launch" || action == "server";
}

std::vector<std::string> split_lines(std::string_view bytes) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= bytes.size(); ++i) {
        if (i == bytes.size() || bytes[i] == '\n') {
            lines.emplace_back(bytes.substr(start, i - start));
            start = i + 1;
        }
    }
    return lines;
}

}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t mode = data[0];
    const std::vector<std::string> texts =
        split_lines(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));

    tessaro::fuzz::FuzzApp& fuzz = fuzz_app();
    fuzz.reset();
    fuzz.processes.refuse = (mode & 1) != 0;
    const bool second_instance = (mode & 2) != 0;
    const bool bundle_present = (mode & 4) == 0;
    const std::filesystem::path script =
        fuzz.app().config().resource_dir.value() / "resources" / "server" / "server.cjs";
    // Touch the disk only when the bundle's presence changes.
    static bool script_present = true;
    if (bundle_present != script_present) {
        if (bundle_present) {
            tessaro::fuzz::write_bytes(script, "// not run while fuzzing\n");
        } else {
            std::filesystem::remove(script);
        }
        script_present = bundle_present;
    }

    // What the documented steps say should happen.
    std::vector<std::string> addresses = texts;
    if (second_instance) addresses = launch_addresses(texts);
    int show_requests = 0;
    int start_requests = 0;
    for (const std::string& address : addresses) {
        const std::string action = launch_action_text(address);
        FUZZ_CHECK(action == expected_action(address));
        const LaunchAction kind = classify_launch_action(action);
        FUZZ_CHECK((kind == LaunchAction::Start) == is_start_word(action));
        FUZZ_CHECK((kind == LaunchAction::Show) == (action == "show"));
        if (kind == LaunchAction::Show) ++show_requests;
        if (kind == LaunchAction::Start) ++start_requests;
    }
    if (second_instance) {
        for (const std::string& address : addresses) FUZZ_CHECK(address.starts_with("tessaro://"));
        std::size_t prefixed = 0;
        for (const std::string& text : texts) prefixed += text.starts_with("tessaro://") ? 1 : 0;
        FUZZ_CHECK(prefixed == addresses.size());
    }

    if (second_instance) {
        handle_second_instance(fuzz.app(), texts);
    } else {
        handle_launch_urls(fuzz.app(), texts);
    }

    const int expected_shows = (second_instance && addresses.empty()) ? 1 : show_requests;
    FUZZ_CHECK(fuzz.shell.shows == expected_shows);
    FUZZ_CHECK(fuzz.shell.hides == 0);

    // A refused or impossible start leaves the server stopped, so every start
    // request tries again; an accepted one makes the rest "already running".
    int expected_spawns = 0;
    if (bundle_present) expected_spawns = fuzz.processes.refuse ? start_requests : (start_requests > 0 ? 1 : 0);
    FUZZ_CHECK(fuzz.processes.spawns == expected_spawns);
    FUZZ_CHECK(fuzz.app().state().is_running() == (bundle_present && !fuzz.processes.refuse && start_requests > 0));

    const std::vector<LogEntry> log = log_snapshot(fuzz.app());
    FUZZ_CHECK(log.size() == static_cast<std::size_t>(start_requests));
    const std::string asked = "Figma plugin asked to start the server, but: ";
    for (std::size_t i = 0; i < log.size(); ++i) {
        const LogEntry& entry = log[i];
        FUZZ_CHECK(entry.level == "info");
        FUZZ_CHECK(entry.tag == "Server");
        if (!bundle_present) {
            FUZZ_CHECK(entry.text.starts_with(asked + "Server bundle not found at "));
        } else if (fuzz.processes.refuse) {
            FUZZ_CHECK(entry.text.starts_with(asked + "could not start the server: "));
        } else if (i == 0) {
            FUZZ_CHECK(entry.text == "Started by the Figma plugin.");
        } else {
            FUZZ_CHECK(entry.text == "Launch requested from the Figma plugin \u2014 already running.");
        }
    }
    return 0;
}
