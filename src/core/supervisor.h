#pragma once

#include "platform/process_launcher.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include "json.h"
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tessaro {

class App;
class AppState;
class SecureRandom;
struct AppConfig;

// Handed to every start, built just before it from the current state.
struct StartOptions {
    std::filesystem::path data_dir;
    std::optional<std::string> browser_path;
};

struct ServerStatus {
    bool running = false;
    std::uint16_t port = 0;
    std::optional<std::string> last_exit;
};

Json to_json(const ServerStatus& status);

inline constexpr std::chrono::milliseconds REQUEST_TIME_LIMIT{3000};
inline constexpr int STOP_POLLS = 20;
// The rendering server's exit when its port is already taken.
inline constexpr int PORT_IN_USE_EXIT_CODE = 3;
inline constexpr std::chrono::milliseconds STOP_POLL_INTERVAL{100};

// What a start answers once the program has begun to exit.
inline constexpr std::string_view EXITING_TEXT = "Tessaro is quitting";

StartOptions build_start_options(App& app);

// The "resources" folder of the installation, or of the build-time fallback.
std::filesystem::path server_resources_dir(const App& app);
std::filesystem::path server_resources_dir(const AppConfig& config);

// A rendering server spawned and not yet recorded, with the secret it got.
struct SpawnedServer {
    SpawnedChild child;
    std::string secret;
};

// The part of a start that needs no state: finds the script and the sidecar,
// draws the secret and spawns, failing with the texts a start fails with.
// Records nothing and sends nothing.
std::expected<SpawnedServer, std::string> spawn_server(const AppConfig& config, const StartOptions& options,
                                                       ProcessLauncher& processes, SecureRandom& random);

// Spawns the rendering server unless it already runs. Synchronous: returns once
// the child is spawned and recorded. Concurrent starts never overlap: a start
// that finds another one in progress waits for it and then re-checks. Once the
// program has begun to exit, every start is refused with EXITING_TEXT.
std::expected<void, std::string> supervisor_start(App& app, const StartOptions& options);

// A server recorded by supervisor_adopt whose output watcher is not running
// yet. Its output waits in its pipes, in order, until watch() or the end of
// this object launches the watcher; a server that fills them waits too.
class AdoptedServer {
public:
    AdoptedServer(App& app, std::unique_ptr<ChildEvents> events, std::uint64_t generation);
    AdoptedServer(AdoptedServer&& other) noexcept;
    AdoptedServer& operator=(AdoptedServer&&) = delete;
    ~AdoptedServer();
    void watch();

private:
    App* m_app;
    std::unique_ptr<ChildEvents> m_events;
    std::uint64_t m_generation;
};

// Records a server spawned before the state existed (or takes why its spawn
// failed) exactly as supervisor_start records its own: the same state and
// status event, or the same error. Its watcher is the caller's to launch, so
// the server's output, however early it was written, is logged after
// whatever the caller logs first. One that finds a server running (nothing
// to watch) or the exit begun ends the spawned server instead.
std::expected<std::optional<AdoptedServer>, std::string> supervisor_adopt(
    App& app, std::expected<SpawnedServer, std::string> spawned);

// Ends a spawned server that nobody recorded, with what it started, and waits
// (bounded) until it is gone.
void discard_spawned_server(SpawnedServer& spawned);

// Orderly stop: when the port is held by our child, the shutdown request
// with its secret, a wait of at most 20 x 100 ms for the
// watcher to handle the exit (woken as soon as it does), then the kill.
// Blocking; run it on a worker thread.
void supervisor_stop(App& app);

// Stop, then start with options built afresh. Blocking.
std::expected<void, std::string> supervisor_restart(App& app);

// Takes the child out of the state and terminates it at once.
void supervisor_kill(AppState& state);

ServerStatus server_status(App& app);
void publish_status(App& app);

// GET /health: the answer's JSON body whatever its status, or null; null
// without a request when the port is not held by our child.
Json check_health(App& app);

// A real report is a few hundred bytes. The bound also bounds what an answer
// costs the window: the page turns the report into a value of its own.
inline constexpr std::size_t MAX_HEALTH_BODY_BYTES = 64 * 1024;

// The report in a /health body, or null when the body is over
// MAX_HEALTH_BODY_BYTES, not JSON, or nested deeper than MAX_JSON_DEPTH.
// Linear in the body's length.
Json parse_health_body(std::string_view body);

// The message the exit of a child with this exit code is reported with.
std::string exit_message(std::optional<int> exit_code, std::uint16_t port);
bool exit_is_error(std::optional<int> exit_code);

}
