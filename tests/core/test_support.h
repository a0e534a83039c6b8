#pragma once

#include "app.h"
#include "platform_services.h"
#include "setup.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace tessaro::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A fresh folder per test, removed afterwards.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return m_path; }

private:
    fs::path m_path;
};

// A port on 127.0.0.1 that nothing listens on right now.
std::uint16_t free_port();

std::string read_file(const fs::path& path);
void write_file(const fs::path& path, std::string_view contents);

struct RecordedEvent {
    std::string name;
    Json payload;
};

// Collects every event; tests wait on it instead of sleeping. A wait looks
// at each event once, in the order of arrival (those already recorded
// first), and with the lock released, so a flood of events costs the
// waiter linear time and never holds up the program emitting them.
class RecordingEventSink final : public EventSink {
public:
    void emit(std::string_view event, const Json& payload) override;
    std::vector<RecordedEvent> events() const;
    std::vector<Json> payloads(std::string_view name) const;
    void clear();
    // Waits until `arrived` has returned true for an event; it is called once
    // for each event, on this thread. False after `timeout`.
    bool wait_for(const std::function<bool(const RecordedEvent&)>& arrived,
                  std::chrono::milliseconds timeout = 10s) const;
    // Waits for an event of that name whose payload satisfies pred.
    bool wait_for_event(std::string_view name, const std::function<bool(const Json&)>& pred,
                        std::chrono::milliseconds timeout = 10s) const;
    // Waits until `count` events of that name have arrived.
    bool wait_for_count(std::string_view name, std::size_t count, std::chrono::milliseconds timeout = 10s) const;
    // Waits for a server-status event with the given running flag.
    bool wait_for_status(bool running, std::chrono::milliseconds timeout = 10s) const;
    bool wait_for_log_text(std::string_view text, std::chrono::milliseconds timeout = 10s) const;

private:
    std::vector<std::shared_ptr<const RecordedEvent>> snapshot() const;

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    // Shared with waiters, which read them after the lock is released.
    std::vector<std::shared_ptr<const RecordedEvent>> m_events;
    // Events dropped by clear(): a waiter counts arrivals across a clear.
    std::size_t m_dropped = 0;
};

// Lets a number of threads go at once: each arrives and waits for the
// others. A mutex and a condition variable with the count checked under the
// mutex: the Windows toolchain's std::latch can lose the last wake-up. A
// thread still waiting after `timeout` records a test failure and goes on.
class ThreadGate {
public:
    explicit ThreadGate(int count) : m_waiting_for(count) {}
    void arrive_and_wait(std::chrono::milliseconds timeout = 60s);

private:
    std::mutex m_mutex;
    std::condition_variable m_open;
    int m_waiting_for;
};

// Whether the process's heaps pass the system's own consistency check (on
// Windows every heap of the process; elsewhere the sanitizer builds watch
// the heap, and this says true).
bool heap_is_intact();

class FakeKnownFolders final : public KnownFolders {
public:
    std::optional<fs::path> data;
    std::optional<fs::path> docs;
    std::optional<fs::path> application_data() override { return data; }
    std::optional<fs::path> documents() override { return docs; }
};

// The opener would start real applications on the test machine; record instead.
class RecordingOpener final : public Opener {
public:
    std::vector<std::string> opened;
    std::optional<std::string> refuse_with;
    std::expected<void, std::string> open_path(const fs::path& path) override;
    std::expected<void, std::string> open_url(const std::string& url) override;
};

// Records what the core asks of the window. A thread of its own stands in for
// the main thread's event loop: it runs posted functions in the order posted.
class RecordingShell final : public DesktopShell {
public:
    RecordingShell();
    ~RecordingShell() override;
    RecordingShell(const RecordingShell&) = delete;
    RecordingShell& operator=(const RecordingShell&) = delete;

    void show_main_window() override;
    void hide_main_window() override;
    void request_exit(int code) override;
    void run_on_main_thread(std::move_only_function<void()> fn) override;
    void notify_server_ended(std::string_view text) override;
    void withdraw_server_ended_notice() override;
    int shows() const;
    int hides() const;
    std::optional<int> exit_code() const;
    bool wait_for_exit(std::chrono::milliseconds timeout = 10s) const;

    // The notice calls so far, in order: "ended: <text>" or "withdrawn", with
    // "off the main thread: " in front of one made elsewhere.
    std::vector<std::string> notices() const;
    // Waits until everything posted so far has run; false after `timeout`.
    bool settle(std::chrono::milliseconds timeout = 10s) const;

private:
    void run_main_loop();

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    int m_shows = 0;
    int m_hides = 0;
    std::optional<int> m_exit;

    mutable std::mutex m_notices_mutex;
    std::vector<std::string> m_notices;

    struct MainQueue {
        std::deque<std::move_only_function<void()>> jobs;
        std::uint64_t posted = 0;
        std::uint64_t ran = 0;
        bool closing = false;
    };
    mutable std::mutex m_main_mutex;
    mutable std::condition_variable m_main_changed;
    MainQueue m_main;
    std::thread m_main_thread;  // last: starts once the queue exists
};

// The platform's finder of a port's owner, unless a test puts its own in
// front (set before the server starts).
class TestPortOwnerFinder final : public PortOwnerFinder {
public:
    std::function<std::expected<std::optional<PortOwner>, std::string>(std::uint16_t, const OurServer&)> replace_with;
    std::expected<std::optional<PortOwner>, std::string> find_owner(std::uint16_t port, const OurServer& ours) override {
        return replace_with ? replace_with(port, ours) : m_platform.find_owner(port, ours);
    }
    std::expected<PortHolding, std::string> holding(std::uint16_t port, std::uint32_t pid) override {
        return m_platform.holding(port, pid);
    }

private:
    PlatformPortOwnerFinder m_platform;
};

// The file name and process id the system reports for this test program.
std::string this_program_name();
std::uint32_t this_process_id();

class FailingRandom final : public SecureRandom {
public:
    std::expected<void, std::string> fill(std::span<std::byte>) override { return std::unexpected("no entropy"); }
};

// Everything a core test needs: real process launcher, real HTTP client, real
// random source, real files in a sandbox; the server is a fixture script.
class TestApp {
public:
    struct Options {
        bool with_node = true;
        bool with_documents = true;
        bool with_data_dir = true;
        std::string version = "1.0.0";
        // In place of the real HTTP client (a test's stand-in for a slow
        // answer); it must outlive the TestApp.
        HttpClient* http = nullptr;
    };

    TestApp();
    explicit TestApp(Options options);

    // Writes resources/server/server.cjs calling the fixture with these options (a JS object literal).
    void use_fixture(const std::string& options_js);
    void remove_server_script();

    // Runs the set-up step with no platform hooks (and autostart as the settings say).
    void setup(SetupHooks hooks = {});
    // Creates the state directly (no user-folder installation, no autostart).
    void create_state(Settings settings = {});

    App& app() { return *m_app; }
    AppState& state() { return m_app->state(); }
    const fs::path& root() const { return m_dir.path(); }
    fs::path data_dir() const { return m_dir.path() / "data-home" / "com.vormant.tessaro"; }
    fs::path documents() const { return m_dir.path() / "Documents"; }
    fs::path resources() const { return m_dir.path() / "install" / "resources"; }
    fs::path fallback_root() const { return m_dir.path() / "source"; }
    std::uint16_t port() const { return m_port; }

    RecordingEventSink events;
    FakeKnownFolders folders;
    RecordingOpener opener;
    RecordingShell shell;
    PlatformProcessLauncher processes;
    PlatformHttpClient http;
    PlatformSecureRandom random;
    TestPortOwnerFinder port_owners;

    // Blocks until the server is running and answers /health.
    bool wait_until_healthy(std::chrono::milliseconds timeout = 10s);

private:
    TempDir m_dir;
    std::uint16_t m_port;
    // Last, so it goes first: the App kills the server and joins its tasks
    // while the services above still exist.
    std::unique_ptr<App> m_app;
};

// Waits until `condition` holds, looking again every few milliseconds, for
// signals that arrive as files (a fixture's record of a request); false
// after `timeout`.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 10s);

// Absolute path of a fixture file under tests/fixtures.
fs::path fixture_path(std::string_view name);

// Counts processes whose command line holds `needle` (to prove no server is left).
int count_processes_with(std::string_view needle);

// Permission tests need a user the system refuses: root is not refused, and
// on Windows a read-only attribute does not stop anyone from writing into a
// folder. Whether the permissions set on `path` keep this user out.
enum class Access { Read, Write };
bool permissions_enforced(const fs::path& path, Access access);

// A named pipe in the file system where a file is expected (POSIX only; on
// Windows named pipes live in a namespace of their own and this does nothing).
void make_fifo(const fs::path& path);
bool is_fifo_file(const fs::path& path);

// A foreign program holding a port: a plain listening socket that accepts
// connections (into its backlog) and never answers them.
class PortHolder {
public:
    explicit PortHolder(std::uint16_t port);
    ~PortHolder();
    PortHolder(const PortHolder&) = delete;
    PortHolder& operator=(const PortHolder&) = delete;
    bool listening() const { return m_listening; }
    // Still ours: a connection is accepted by this socket, not by a server.
    bool still_answers(std::uint16_t port) const;
    // Waits until a client's connection sits in the backlog (a request is in
    // flight); false after `timeout`.
    bool wait_for_client(std::chrono::milliseconds timeout) const;

private:
    std::intptr_t m_socket = -1;
    bool m_listening = false;
};

// Puts the test machine's node (named "node" plus the platform's executable
// suffix) into `folder`, as the program ships it beside its executable.
void place_node(const fs::path& folder);

}
