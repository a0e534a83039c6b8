#pragma once

#include "app_state.h"
#include "platform/desktop_shell.h"
#include "platform/event_sink.h"
#include "platform/http_client.h"
#include "platform/known_folders.h"
#include "platform/opener.h"
#include "platform/port_owner_finder.h"
#include "platform/process_launcher.h"
#include "platform/secure_random.h"
#include "task_runner.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace tessaro {

// How long the final exit waits for tasks still running after the server has
// been killed: long enough for its watcher and for stops woken by the kill,
// too short to notice. A health request or a shutdown request may take up to
// its own time limit; the exit does not wait for those.
inline constexpr std::chrono::milliseconds EXIT_TASK_WAIT{300};

// What the platform layer hands to the core. The references must outlive the App.
struct AppServices {
    EventSink& events;
    ProcessLauncher& processes;
    HttpClient& http;
    KnownFolders& folders;
    Opener& opener;
    SecureRandom& random;
    DesktopShell& shell;
    // Names what holds the server's port when the server finds it taken;
    // without one the log says nothing more than the exit.
    PortOwnerFinder* port_owners = nullptr;
};

// Facts fixed when the program is built or installed, passed in by the app
// rather than read from globals.
struct AppConfig {
    std::string version;                          // "1.0.0"
    std::optional<std::filesystem::path> resource_dir;  // the installation's resource directory, if known
    std::filesystem::path fallback_resource_dir;  // the source tree's, for a program run from its build tree
    std::filesystem::path sidecar_dir;            // where "node" ships, beside the executable
    std::string executable_suffix;                // ".exe" on Windows
    std::uint16_t server_port = 3847;             // tests use a free port
};

// The application handle every operation receives. Owns the task runner and,
// once the set-up step has created it, AppState.
class App {
public:
    App(AppServices services, AppConfig config);
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    AppServices& services() { return m_services; }
    const AppConfig& config() const { return m_config; }
    TaskRunner& tasks() { return m_tasks; }

    // Registered once by the set-up step; present from then on.
    void register_state(std::unique_ptr<AppState> state);
    AppState& state();
    bool has_state() const { return m_state != nullptr; }

    // The final exit: no start from now on, any child killed, no new task,
    // and at most `bound` of waiting for the tasks still running. True when
    // every task has ended. False when one still runs (a health request or a
    // stop's shutdown request waiting out its time limit): it may still use
    // this App and its state, so the caller must then end the process
    // without destroying them.
    bool exit_within(std::chrono::milliseconds bound);

    // The same, waiting for every task however long it takes; the destructor
    // calls it.
    void shut_down();

private:
    AppServices m_services;
    AppConfig m_config;
    std::unique_ptr<AppState> m_state;
    TaskRunner m_tasks;  // declared last: tasks end before the state goes
};

}
