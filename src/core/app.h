#pragma once

#include "app_state.h"
#include "platform/desktop_shell.h"
#include "platform/event_sink.h"
#include "platform/http_client.h"
#include "platform/known_folders.h"
#include "platform/opener.h"
#include "platform/process_launcher.h"
#include "platform/secure_random.h"
#include "task_runner.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace tessaro {

// What the platform layer hands to the core. The references must outlive the App.
struct AppServices {
    EventSink& events;
    ProcessLauncher& processes;
    HttpClient& http;
    KnownFolders& folders;
    Opener& opener;
    SecureRandom& random;
    DesktopShell& shell;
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

    // Kills any child and waits for every task to end; the final exit calls it
    // after the supervisor's kill.
    void shut_down();

private:
    AppServices m_services;
    AppConfig m_config;
    std::unique_ptr<AppState> m_state;
    TaskRunner m_tasks;  // declared last: tasks end before the state goes
};

}
