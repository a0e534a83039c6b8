#pragma once

#include "log_buffer.h"
#include "platform/process_launcher.h"
#include "server_end_notice.h"
#include "settings.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tessaro {

// The program's one shared state record, created once at start-up and alive
// until the process ends. Every mutable field has its own mutex; an operation
// holds one at a time, only to copy, replace or append, and never across a
// spawn, an HTTP request, a sleep or a wait.
//
// Each start of the server gets a new generation number. The child, running
// and last-exit fields carry the generation they belong to, so an output
// watcher whose child has been replaced by a newer one can tell, field by
// field, that a late exit report is no longer its business.
class AppState {
public:
    AppState(std::filesystem::path data_dir, std::string internal_secret, Settings settings);

    AppState(const AppState&) = delete;
    AppState& operator=(const AppState&) = delete;

    const std::filesystem::path& data_dir() const { return m_data_dir; }
    // Shared only with the rendering server; never logged, shown or stored.
    // Drawn anew for every start, so a secret seen once (by whatever held the
    // port) is worth nothing against the next server: this is the last one.
    std::string internal_secret() const;

    // The child recorded now, with the secret it was started with.
    struct ChildRecord {
        std::uint64_t generation = 0;
        std::uint32_t pid = 0;
        std::string secret;
    };
    std::optional<ChildRecord> current_child() const;

    // Whether the port was seen held by this generation's child; once seen,
    // it is believed for the rest of the child's life.
    bool port_proven(std::uint64_t generation) const;
    void mark_port_proven(std::uint64_t generation);
    // True once per generation: the first caller writes the line naming a
    // foreign holder of the port.
    bool claim_holder_report(std::uint64_t generation);

    LogBuffer& log() { return m_log; }

    // Which ends of the server the user is told about.
    ServerEndNotice& end_notice() { return m_end_notice; }

    // Settings: copied or replaced whole under the settings lock.
    Settings settings() const;
    void replace_settings(Settings settings);

    // Running flag and the start gate.
    bool is_running() const;

    // Claims the right to start. Waits while another start is between its guard
    // and its recording.
    enum class StartGate { Go, AlreadyRunning, Exiting };
    StartGate begin_start();
    // Ends a start that failed before anything was recorded.
    void abandon_start();
    // Records a spawned child (running, then child, then last exit).
    void record_started(std::unique_ptr<ChildProcess> child, std::uint64_t generation, std::string secret);
    std::uint64_t next_generation();

    // Exit handling of the watcher of `generation`. Returns whether that
    // generation was still the recorded one.
    bool record_exit(std::uint64_t generation, const std::string& message);

    // Takes the child out and marks its generation not running; returns the
    // handle. A child recorded after the take stays recorded and running.
    std::unique_ptr<ChildProcess> take_child_for_kill();
    // The same, but only while `generation` is the one recorded: a kill meant
    // for a child that has ended since never reaches the one started after it.
    std::unique_ptr<ChildProcess> take_child_of(std::uint64_t generation);

    // Waits until the running flag is false or `timeout` has passed; returns the flag.
    bool wait_until_stopped(std::chrono::milliseconds timeout) const;

    std::optional<std::string> last_exit() const;

    // The program is ending: from now on no start passes the gate, and a
    // start already past it kills its child instead of keeping it. Never undone.
    void begin_exit();
    bool exiting() const;

private:
    const std::filesystem::path m_data_dir;

    LogBuffer m_log;
    ServerEndNotice m_end_notice;

    mutable std::mutex m_settings_mutex;
    Settings m_settings;

    struct ChildSlot {
        std::unique_ptr<ChildProcess> handle;
        std::uint64_t generation = 0;
        std::string secret;  // of the last start; kept after the child is gone
    };
    mutable std::mutex m_child_mutex;
    ChildSlot m_child;

    struct RunFlag {
        bool running = false;
        bool starting = false;
        bool exiting = false;
        std::uint64_t generation = 0;
    };
    mutable std::mutex m_running_mutex;
    mutable std::condition_variable m_running_changed;
    RunFlag m_running;

    struct LastExit {
        std::optional<std::string> message;
        std::uint64_t generation = 0;
    };
    mutable std::mutex m_last_exit_mutex;
    LastExit m_last_exit;

    struct PortCheck {
        std::uint64_t proven = 0;    // generation seen holding the port
        std::uint64_t reported = 0;  // generation whose foreign holder was logged
    };
    mutable std::mutex m_port_check_mutex;
    PortCheck m_port_check;

    std::atomic<std::uint64_t> m_last_generation{0};
};

}
