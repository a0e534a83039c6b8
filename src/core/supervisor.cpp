#include "supervisor.h"

#include "app.h"
#include "file_io.h"
#include "line_assembler.h"
#include "port_owner.h"
#include "server_log.h"
#include "setup.h"
#include "text.h"

#include <mutex>
#include <system_error>
#include <utility>

namespace tessaro {
namespace {

constexpr std::chrono::milliseconds PARTIAL_LINE_WAIT{100};
constexpr std::chrono::milliseconds KILLED_CHILD_WAIT{1000};

// Serialises reading the status and sending it, so two publishers on different
// threads cannot deliver an older status after a newer one.
std::mutex& status_publish_mutex() {
    static std::mutex mutex;
    return mutex;
}

// A child killed before any watcher took its events: wait for its end, which
// follows the kill at once, so that it is reaped and gone when the start
// returns. Bounded all the same: the exit must not hang on it.
void await_killed_child(ChildEvents& events) {
    const auto deadline = std::chrono::steady_clock::now() + KILLED_CHILD_WAIT;
    while (std::chrono::steady_clock::now() < deadline) {
        const std::optional<ChildEvent> event = events.next(PARTIAL_LINE_WAIT);
        if (!event || std::holds_alternative<ChildTerminated>(*event)) return;
    }
}

void handle_exit(App& app, std::uint64_t generation, std::optional<int> exit_code) {
    const std::string message = exit_message(exit_code, app.config().server_port);
    // Before the log entry: whoever waits for it finds the notice decided.
    if (app.state().record_exit(generation, message)) {
        app.state().end_notice().run_ended(app.services().shell, generation, message);
    }
    append_log(app, make_log_entry("[Server] " + message, exit_is_error(exit_code)));
    publish_status(app);
    // After the status: neither a stop nor the page waits for the lookup.
    // One line per server run: a stop or a health check may have named the
    // holder already.
    if (exit_code == PORT_IN_USE_EXIT_CODE && app.state().claim_holder_report(generation)) report_port_owner(app);
}

// One per started child: turns its output into log entries and reports its exit.
void run_output_watcher(App& app, std::unique_ptr<ChildEvents> events, std::uint64_t generation) {
    LineAssembler out_lines;
    LineAssembler err_lines;
    // Refilled for every line: its strings keep their storage, so a flood of
    // lines costs no allocation here.
    LogEntry entry;
    const auto sink_for = [&app, &entry](bool is_error) {
        return [&app, &entry, is_error](std::string_view line) {
            if (text::trim(line).empty()) return;
            fill_log_entry(entry, line, is_error);
            if (entry.text.empty()) return;  // escape sequences only: nothing to show
            append_log(app, entry);
        };
    };
    // Made once, not converted anew at every chunk.
    const LineAssembler::LineSink out_sink = sink_for(false);
    const LineAssembler::LineSink err_sink = sink_for(true);
    const auto flush_partial_lines = [&] {
        out_lines.flush(out_sink);
        err_lines.flush(err_sink);
    };
    const auto flush_while_open = [&] {
        out_lines.flush_complete_characters(out_sink);
        err_lines.flush_complete_characters(err_sink);
    };

    // A quiet server costs no wake-ups: the watcher sleeps until the next
    // event, and waits a bounded time only for a piece of a line that came
    // since the last flush.
    bool fresh_partial = false;
    for (;;) {
        const bool waits_for_rest = fresh_partial && (out_lines.has_pending() || err_lines.has_pending());
        std::optional<ChildEvent> event = events->next(waits_for_rest ? PARTIAL_LINE_WAIT : ChildEvents::WAIT_FOREVER);
        if (!event) {
            flush_partial_lines();
            return;
        }
        if (auto* chunk = std::get_if<OutputChunk>(&*event)) {
            if (chunk->stream == OutputStream::Stderr) {
                err_lines.feed(chunk->bytes, err_sink);
            } else {
                out_lines.feed(chunk->bytes, out_sink);
            }
            fresh_partial = true;
        } else if (auto* report = std::get_if<ChildErrorReport>(&*event)) {
            append_log(app, make_log_entry("[Server] " + text::decode_utf8_lossy(report->text), true));
        } else if (auto* ended = std::get_if<ChildTerminated>(&*event)) {
            flush_partial_lines();
            handle_exit(app, generation, ended->exit_code);
            return;
        } else {
            // Quiet for a moment: show a line still waiting for its end, such
            // as a prompt, instead of holding it back indefinitely.
            flush_while_open();
            fresh_partial = false;
        }
    }
}

struct RecordedServer {
    std::unique_ptr<ChildEvents> events;
    std::uint64_t generation = 0;
};

// Steps shared by a start and an adoption once the start gate has let them
// through: a failed spawn gives the start up; a spawned child is recorded and
// published. The events for its watcher, or the error to report (EXITING_TEXT
// when the exit has begun and the child is ended).
std::expected<RecordedServer, std::string> record_spawned(App& app,
                                                          std::expected<SpawnedServer, std::string> spawned) {
    AppState& state = app.state();
    if (!spawned) {
        state.abandon_start();
        return std::unexpected(spawned.error());
    }
    const std::uint64_t generation = state.next_generation();
    state.end_notice().run_begins(app.services().shell, generation);
    state.record_started(std::move(spawned->child.handle), generation, std::move(spawned->secret));
    // The exit may have begun during the spawn. Its kill took the child if
    // the child was recorded first; otherwise the child is ours to end, and
    // nothing may wait for its watcher.
    if (state.exiting()) {
        supervisor_kill(state);
        await_killed_child(*spawned->child.events);
        return std::unexpected(std::string(EXITING_TEXT));
    }
    publish_status(app);
    return RecordedServer{std::move(spawned->child.events), generation};
}

void launch_watcher(App& app, std::unique_ptr<ChildEvents> events, std::uint64_t generation) {
    // A watcher blocks for the child's whole life: a thread of its own. A
    // runner already closed refuses it; the exit's kill has ended the child.
    app.tasks().spawn_long([&app, events = std::move(events), generation]() mutable {
        run_output_watcher(app, std::move(events), generation);
    });
}

}

Json to_json(const ServerStatus& status) {
    Json j;
    j["running"] = status.running;
    j["port"] = status.port;
    j["last_exit"] = status.last_exit ? Json(*status.last_exit) : nullptr;
    return j;
}

StartOptions build_start_options(App& app) {
    AppState& state = app.state();
    return StartOptions{state.data_dir(), state.settings().browserPath};
}

std::filesystem::path server_resources_dir(const App& app) {
    return server_resources_dir(app.config());
}

std::filesystem::path server_resources_dir(const AppConfig& config) {
    if (config.resource_dir) {
        const std::filesystem::path candidate = *config.resource_dir / "resources";
        if (metadata_readable(candidate / "server" / "server.cjs")) return candidate;
    }
    return config.fallback_resource_dir / "resources";
}

std::expected<SpawnedServer, std::string> spawn_server(const AppConfig& config, const StartOptions& options,
                                                       ProcessLauncher& processes, SecureRandom& random) {
    const std::filesystem::path script = server_resources_dir(config) / "server" / "server.cjs";
    if (!metadata_readable(script)) {
        return std::unexpected(
            "Server bundle not found at " + text::path_to_display(script) + ". Reinstall the app.");
    }

    // A secret of its own for every server: one that reached whatever held
    // the port before is worth nothing against this one.
    auto secret = make_internal_secret(random);
    if (!secret) return std::unexpected(secret.error());

    SpawnRequest request;
    request.environment_additions = {
        {"KVX_PACKAGED", "1"},
        {"KVX_PORT", std::to_string(config.server_port)},
        {"KVX_INTERNAL_SECRET", *secret},
        {"KVX_DATA_DIR", text::path_to_display(options.data_dir)},
        {"KVX_VERSION", config.version},
        {"NODE_ENV", "production"},
    };
    if (options.browser_path && !text::trim(*options.browser_path).empty()) {
        request.environment_additions.emplace_back("KVX_BROWSER_PATH", *options.browser_path);
    }

    const std::filesystem::path node = config.sidecar_dir / ("node" + config.executable_suffix);
    std::error_code ec;
    const auto node_status = std::filesystem::status(node, ec);
    if (ec || !std::filesystem::is_regular_file(node_status)) {
        const std::string reason = ec ? ec.message() : std::string("not a file");
        return std::unexpected("sidecar missing: " + text::path_to_display(node) + ": " + reason);
    }
    request.program = node;
    request.arguments = {text::path_to_display(script)};

    auto spawned = processes.spawn(request);
    if (!spawned) return std::unexpected("could not start the server: " + spawned.error());
    return SpawnedServer{std::move(*spawned), std::move(*secret)};
}

std::expected<void, std::string> supervisor_start(App& app, const StartOptions& options) {
    AppState& state = app.state();
    switch (state.begin_start()) {
        case AppState::StartGate::Go: break;
        case AppState::StartGate::AlreadyRunning: return {};
        case AppState::StartGate::Exiting: return std::unexpected(std::string(EXITING_TEXT));
    }
    auto recorded = record_spawned(
        app, spawn_server(app.config(), options, app.services().processes, app.services().random));
    if (!recorded) return std::unexpected(recorded.error());
    launch_watcher(app, std::move(recorded->events), recorded->generation);
    return {};
}

AdoptedServer::AdoptedServer(App& app, std::unique_ptr<ChildEvents> events, std::uint64_t generation)
    : m_app(&app), m_events(std::move(events)), m_generation(generation) {}

AdoptedServer::AdoptedServer(AdoptedServer&& other) noexcept
    : m_app(other.m_app), m_events(std::move(other.m_events)), m_generation(other.m_generation) {}

AdoptedServer::~AdoptedServer() {
    watch();
}

void AdoptedServer::watch() {
    if (m_events) launch_watcher(*m_app, std::move(m_events), m_generation);
}

std::expected<std::optional<AdoptedServer>, std::string> supervisor_adopt(
    App& app, std::expected<SpawnedServer, std::string> spawned) {
    AppState& state = app.state();
    const AppState::StartGate gate = state.begin_start();
    if (gate != AppState::StartGate::Go) {
        if (spawned) discard_spawned_server(*spawned);
        if (gate == AppState::StartGate::AlreadyRunning) return std::nullopt;
        return std::unexpected(std::string(EXITING_TEXT));
    }
    auto recorded = record_spawned(app, std::move(spawned));
    if (!recorded) return std::unexpected(recorded.error());
    return std::optional<AdoptedServer>(std::in_place, app, std::move(recorded->events), recorded->generation);
}

void discard_spawned_server(SpawnedServer& spawned) {
    if (!spawned.child.handle) return;
    (void)spawned.child.handle->kill();
    spawned.child.handle.reset();
    if (spawned.child.events) await_killed_child(*spawned.child.events);
    spawned.child.events.reset();
}

void supervisor_stop(App& app) {
    AppState& state = app.state();
    if (!state.is_running()) return;
    state.end_notice().end_requested();

    // The secret goes to our own child only. Whatever else holds the port
    // (say, a neighbour that took it while ours was still starting) gets no
    // request, and our child, which cannot have the port, is ended at once.
    const std::optional<AppState::ChildRecord> child = state.current_child();
    // Only the child this stop is about: another may be started meanwhile.
    const auto kill_stopped_child = [&] {
        if (!child) return;
        if (std::unique_ptr<ChildProcess> stopped = state.take_child_of(child->generation)) (void)stopped->kill();
    };
    if (!child || child_port_holding(app, *child) != PortHolding::Ours) {
        kill_stopped_child();
        publish_status(app);
        return;
    }

    HttpRequest request;
    request.method = HttpMethod::Post;
    request.port = app.config().server_port;
    request.path = "/internal/shutdown";
    request.header = std::pair<std::string, std::string>{"x-kvx-secret", child->secret};
    request.total_timeout = REQUEST_TIME_LIMIT;
    (void)app.services().http.send(request);

    // The watcher wakes us as soon as it has handled the exit; the bound is
    // the same 20 polls of 100 ms.
    const bool still_running = state.wait_until_stopped(STOP_POLLS * STOP_POLL_INTERVAL);
    if (still_running) kill_stopped_child();
    publish_status(app);
}

std::expected<void, std::string> supervisor_restart(App& app) {
    supervisor_stop(app);
    return supervisor_start(app, build_start_options(app));
}

void supervisor_kill(AppState& state) {
    state.end_notice().end_requested();
    std::unique_ptr<ChildProcess> child = state.take_child_for_kill();
    if (child) (void)child->kill();
}

ServerStatus server_status(App& app) {
    AppState& state = app.state();
    ServerStatus status;
    status.running = state.is_running();
    status.port = app.config().server_port;
    status.last_exit = state.last_exit();
    return status;
}

void publish_status(App& app) {
    std::lock_guard order(status_publish_mutex());
    app.services().events.emit("server-status", to_json(server_status(app)));
}

Json check_health(App& app) {
    // Only our own child's report is believed; a neighbour on the port could
    // say anything, and the page would show it.
    const std::optional<AppState::ChildRecord> child = app.state().current_child();
    if (!child || child_port_holding(app, *child) != PortHolding::Ours) return nullptr;
    HttpRequest request;
    request.method = HttpMethod::Get;
    request.port = app.config().server_port;
    request.path = "/health";
    request.total_timeout = REQUEST_TIME_LIMIT;
    request.body_limit = MAX_HEALTH_BODY_BYTES;
    const auto response = app.services().http.send(request);
    if (!response) return nullptr;
    return parse_health_body(response->body);
}

Json parse_health_body(std::string_view body) {
    // A report is a few hundred bytes; whatever holds the port may answer
    // with any length, and a longer body is not worth reading as one.
    if (body.size() > MAX_HEALTH_BODY_BYTES) return nullptr;
    // A body nested too deeply is treated like one that is not JSON: nothing
    // downstream (copies, the page's encoder) has to survive it.
    Json report = parse_json_within_depth(body);
    if (report.is_discarded()) return nullptr;
    return report;
}

std::string exit_message(std::optional<int> exit_code, std::uint16_t port) {
    if (!exit_code) return "Server was terminated.";
    if (*exit_code == 0) return "Server stopped.";
    if (*exit_code == PORT_IN_USE_EXIT_CODE) return "Port " + std::to_string(port) + " is already in use \u2014 is another copy running?";
    return "Server exited unexpectedly (code " + std::to_string(*exit_code) + ").";
}

bool exit_is_error(std::optional<int> exit_code) {
    return !exit_code || *exit_code != 0;
}

}
