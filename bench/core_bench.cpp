// Measures what the core adds on top of the child itself: the same node
// script started bare (fork/exec, curl, waitpid) and through the supervisor,
// side by side, plus log ingestion of a 1,000,000-line flood against
// `node script | wc -l`. Prints figures; asserts nothing.
#include "app.h"
#include "linux/curl_http_client.h"
#include "linux/linux_process_launcher.h"
#include "linux/linux_secure_random.h"
#include "linux/proc_port_owner_finder.h"
#include "constants.h"
#include "job_thread.h"
#include "page_channel.h"
#include "server_log.h"
#include "supervisor.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

using namespace tessaro;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double ms_since(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

std::uint16_t free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// A page host whose page takes one batch per frame (60 a second), on a UI
// thread of its own, so the events cost what they cost in the program up to
// the web view.
class FramePacedPageHost final : public PageHost {
public:
    void attach(PageChannel& channel) { m_channel = &channel; }
    void post_to_ui(std::move_only_function<void()> fn) override { (void)m_ui.post(std::move(fn)); }
    // The UI thread waits out the delay: nothing else is due on it meanwhile.
    void post_to_ui_after(std::chrono::milliseconds delay, std::move_only_function<void()> fn) override {
        (void)m_ui.post([due = std::chrono::steady_clock::now() + delay, fn = std::move(fn)]() mutable {
            std::this_thread::sleep_until(due);
            fn();
        });
    }
    void run_batch(std::uint64_t id, std::string batch) override {
        m_batch_bytes += batch.size();
        const auto next_frame = Clock::now() + std::chrono::microseconds(16667);
        post_to_ui([this, id, next_frame] {
            std::this_thread::sleep_until(next_frame);
            m_channel->batch_done(id);
        });
    }
    std::size_t batch_bytes() const { return m_batch_bytes; }

private:
    PageChannel* m_channel = nullptr;
    std::size_t m_batch_bytes = 0;  // UI thread only
    JobThread m_ui;  // last: its jobs use the fields above
};

// Hands events to a real page channel, counts them and wakes a waiter on the
// exit line, like a window would be woken.
class CountingSink final : public EventSink {
public:
    CountingSink() { m_host.attach(m_channel); }
    ~CountingSink() override { m_channel.close(); }
    void emit(std::string_view event, const Json& payload) override { m_channel.emit(event, payload); }
    void emit_log(const LogEntry& entry) override {
        m_logs.fetch_add(1, std::memory_order_relaxed);
        if (entry.text == "[Server] Server stopped.") {
            std::lock_guard lock(m_mutex);
            ++m_stops;
            m_changed.notify_all();
        }
        m_channel.emit_log(entry);
    }
    void page_ready() { m_channel.page_ready(); }
    // Waits for the n-th stop since the start. Counting rather than a flag:
    // a stop's entry can arrive after supervisor_stop has returned, and must
    // not end the wait for the next run.
    void wait_stops(long n) {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return m_stops >= n; });
    }
    long logs() const { return m_logs.load(); }
    void reset_logs() { m_logs = 0; }

private:
    FramePacedPageHost m_host;
    PageChannel m_channel{m_host, LOG_CAPACITY};
    std::atomic<long> m_logs{0};
    std::mutex m_mutex;
    std::condition_variable m_changed;
    long m_stops = 0;
};

// A child that replays output made beforehand and then exits with 0: the
// core's own cost per line, without the pipe, the reads and the writer.
// Chunks come back to back, or `pause` apart as the reader's gather spaces
// them, when caches have gone cold between two chunks.
class ReplayLauncher final : public ProcessLauncher {
public:
    std::vector<std::string> chunks;  // given to the next spawn
    std::chrono::microseconds pause{0};

    std::expected<SpawnedChild, std::string> spawn(const SpawnRequest&) override {
        return SpawnedChild{std::make_unique<Child>(), std::make_unique<Events>(std::move(chunks), pause)};
    }

private:
    class Child final : public ChildProcess {
    public:
        int pid() const override { return 0; }
        std::expected<void, std::string> kill() override { return {}; }
    };
    class Events final : public ChildEvents {
    public:
        Events(std::vector<std::string> chunks, std::chrono::microseconds pause)
            : m_chunks(std::move(chunks)), m_pause(pause) {}
        std::optional<ChildEvent> next(std::chrono::milliseconds) override {
            if (m_next < m_chunks.size()) {
                if (m_pause.count() > 0) std::this_thread::sleep_for(m_pause);
                return OutputChunk{OutputStream::Stdout, std::move(m_chunks[m_next++])};
            }
            if (std::exchange(m_ended, true)) return std::nullopt;
            return ChildTerminated{0};
        }

    private:
        std::vector<std::string> m_chunks;
        std::chrono::microseconds m_pause;
        std::size_t m_next = 0;
        bool m_ended = false;
    };
};

// `lines` lines made by `line(i)`, `per_chunk` to a chunk, as a reader that
// gathers output gets them.
std::vector<std::string> make_chunks(long lines, long per_chunk, const std::function<std::string(long)>& line) {
    std::vector<std::string> chunks;
    for (long i = 1; i <= lines; ++i) {
        if ((i - 1) % per_chunk == 0) chunks.emplace_back();
        chunks.back() += line(i);
        chunks.back() += '\n';
    }
    return chunks;
}

class Folders final : public KnownFolders {
public:
    fs::path root;
    std::optional<fs::path> application_data() override { return root / "data"; }
    std::optional<fs::path> documents() override { return root / "docs"; }
};
class NoOpener final : public Opener {
public:
    std::expected<void, std::string> open_path(const fs::path&) override { return {}; }
    std::expected<void, std::string> open_url(const std::string&) override { return {}; }
};
class NoShell final : public DesktopShell {
public:
    void show_main_window() override {}
    void hide_main_window() override {}
    void request_exit(int) override {}
    void run_on_main_thread(std::move_only_function<void()>) override {}
};

void write_script(const fs::path& path, const std::string& options) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "require(" << Json(std::string(TESSARO_BENCH_FIXTURE)).dump() << ")(" << options << ");\n";
}

bool healthy(CurlHttpClient& http, std::uint16_t port) {
    HttpRequest r;
    r.port = port;
    r.path = "/health";
    return http.send(r).has_value();
}

struct Figures {
    double spawn_ms = 0, health_ms = 0, stop_ms = 0;
};

Figures bare_run(const fs::path& script, std::uint16_t port, CurlHttpClient& http) {
    Figures f;
    const std::string port_var = "KVX_PORT=" + std::to_string(port);
    const std::string secret_var = "KVX_INTERNAL_SECRET=" + std::string(48, 'b');
    std::vector<char*> env;
    for (char** e = environ; *e; ++e) env.push_back(*e);
    env.push_back(const_cast<char*>(port_var.c_str()));
    env.push_back(const_cast<char*>(secret_var.c_str()));
    env.push_back(nullptr);
    std::string node = TESSARO_BENCH_NODE, arg = script.string();
    char* argv[] = {node.data(), arg.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    const auto t0 = Clock::now();
    pid_t pid;
    posix_spawn(&pid, node.c_str(), &actions, nullptr, argv, env.data());
    f.spawn_ms = ms_since(t0);
    while (!healthy(http, port)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    f.health_ms = ms_since(t0);
    HttpRequest stop;
    stop.method = HttpMethod::Post;
    stop.port = port;
    stop.path = "/internal/shutdown";
    stop.header = std::pair<std::string, std::string>{"x-kvx-secret", std::string(48, 'b')};
    const auto t1 = Clock::now();
    (void)http.send(stop);
    int status;
    waitpid(pid, &status, 0);
    f.stop_ms = ms_since(t1);
    posix_spawn_file_actions_destroy(&actions);
    return f;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// User and system CPU time of this process, all its threads.
struct CpuTime {
    double user = 0, system = 0;
    double total() const { return user + system; }
    CpuTime operator-(const CpuTime& other) const { return {user - other.user, system - other.system}; }
};

CpuTime cpu_time() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return {seconds(usage.ru_utime), seconds(usage.ru_stime)};
}

long peak_rss_kb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

}

int main() {
    char pattern[] = "/tmp/tessaro-bench-XXXXXX";
    const fs::path root = mkdtemp(pattern);
    const std::uint16_t port = free_port();
    fs::create_directories(root / "bin");
    fs::create_symlink(TESSARO_BENCH_NODE, root / "bin" / "node");
    const fs::path script = root / "install" / "resources" / "server" / "server.cjs";
    write_script(script, "{}");

    CountingSink events;
    events.page_ready();
    LinuxProcessLauncher processes;
    CurlHttpClient http;
    Folders folders;
    folders.root = root;
    NoOpener opener;
    LinuxSecureRandom random;
    NoShell shell;
    ProcPortOwnerFinder port_owners;
    AppConfig config{"1.0.0", root / "install", root / "source", root / "bin", "", port};
    App app(AppServices{events, processes, http, folders, opener, random, shell, &port_owners}, config);
    app.register_state(std::make_unique<AppState>(root / "data", std::string(48, 'b'), Settings{}));

    constexpr int rounds = 7;
    std::vector<double> bare_spawn, bare_health, bare_stop, core_spawn, core_health, core_stop;
    std::vector<double> big_bare_spawn, big_core_spawn;
    std::vector<char> resident;
    for (int i = 0; i < 2 * rounds; ++i) {
        // The second half runs with 512 MiB resident, as a program with a
        // web view has: what copying a large process's page tables costs.
        if (i == rounds) {
            resident.assign(512L * 1024 * 1024, 1);
            for (std::size_t b = 0; b < resident.size(); b += 4096) resident[b] = static_cast<char>(b);
        }
        if (i >= rounds) {
            const Figures bare = bare_run(script, port, http);
            big_bare_spawn.push_back(bare.spawn_ms);
            const auto t0 = Clock::now();
            (void)supervisor_start(app, build_start_options(app));
            big_core_spawn.push_back(ms_since(t0));
            while (!healthy(http, port)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
            supervisor_stop(app);
            continue;
        }
        const Figures bare = bare_run(script, port, http);
        bare_spawn.push_back(bare.spawn_ms);
        bare_health.push_back(bare.health_ms);
        bare_stop.push_back(bare.stop_ms);

        const auto t0 = Clock::now();
        (void)supervisor_start(app, build_start_options(app));
        core_spawn.push_back(ms_since(t0));
        while (!healthy(http, port)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        core_health.push_back(ms_since(t0));
        const auto t1 = Clock::now();
        supervisor_stop(app);
        core_stop.push_back(ms_since(t1));
    }
    std::printf("Median of %d rounds            bare      core      overhead\n", rounds);
    const auto row = [](const char* name, const std::vector<double>& bare, const std::vector<double>& core) {
        std::printf("%-30s %7.2f ms %7.2f ms %+7.2f ms\n", name, median(bare), median(core), median(core) - median(bare));
    };
    row("spawn to recorded", bare_spawn, core_spawn);
    row("  the same, 512 MiB resident", big_bare_spawn, big_core_spawn);
    row("spawn to first /health answer", bare_health, core_health);
    row("graceful stop (request to exit)", bare_stop, core_stop);

    // One 50 MB line without a line end: it must pass in bounded pieces, so
    // the peak memory grows by about the kept log (1000 pieces), not the line.
    constexpr long big_line = 50L * 1024 * 1024;
    write_script(script, "{bigLineBytes: " + std::to_string(big_line) + ", exitAfterOutput: 0}");
    resident = {};
    events.wait_stops(2 * rounds);
    events.reset_logs();
    const long rss_before_line = peak_rss_kb();
    const auto tl = Clock::now();
    (void)supervisor_start(app, build_start_options(app));
    events.wait_stops(2 * rounds + 1);
    std::printf("\nOne %ld MiB line without a line end: %.0f ms, %ld entries, peak RSS %ld KiB before, %ld KiB after\n",
                big_line / (1024 * 1024), ms_since(tl), events.logs(), rss_before_line, peak_rss_kb());
    app.state().log().clear();

    // Ingestion: 1,000,000 lines, one per write, through make_log_entry,
    // append_log and the page channel.
    constexpr long lines = 1'000'000;
    write_script(script, "{floodLines: " + std::to_string(lines) + ", floodPerWrite: 1, exitAfterOutput: 0}");
    const std::string floor_cmd = "KVX_PORT=" + std::to_string(port) + " " + std::string(TESSARO_BENCH_NODE) + " " + script.string() + " | wc -l > /dev/null";
    const auto tf = Clock::now();
    if (std::system(floor_cmd.c_str()) != 0) std::fputs("floor command failed\n", stderr);
    const double floor_ms = ms_since(tf);

    events.reset_logs();
    const long rss_before = peak_rss_kb();
    const CpuTime cpu_before = cpu_time();
    const auto ti = Clock::now();
    (void)supervisor_start(app, build_start_options(app));
    events.wait_stops(2 * rounds + 2);
    const double ingest_ms = ms_since(ti);
    const CpuTime ingest_cpu = cpu_time() - cpu_before;
    std::printf("\nLog ingestion of %ld lines (events seen: %ld)\n", lines, events.logs());
    std::printf("  node script | wc -l (floor)   %8.0f ms  %10.0f lines/s\n", floor_ms, lines / (floor_ms / 1000));
    std::printf("  through the core              %8.0f ms  %10.0f lines/s\n", ingest_ms, lines / (ingest_ms / 1000));
    std::printf("  CPU of this process           %8.2f s per 1,000,000 lines (user %.2f s, system %.2f s)\n",
                ingest_cpu.total() * 1e6 / lines, ingest_cpu.user * 1e6 / lines, ingest_cpu.system * 1e6 / lines);
    std::printf("  peak RSS of this process      %8ld KiB before, %ld KiB after (log buffer holds %zu)\n", rss_before,
                peak_rss_kb(), app.state().log().size());

    // The same path with replayed output, 240 lines a chunk (what a read
    // after the gather brings at 150,000 lines/s): short lines like the
    // flood's, and longer tagged ones, whose text does not fit in a string's
    // own buffer.
    {
        CountingSink replay_events;
        replay_events.page_ready();
        ReplayLauncher replay;
        App replay_app(AppServices{replay_events, replay, http, folders, opener, random, shell}, config);
        replay_app.register_state(std::make_unique<AppState>(root / "data-replay", std::string(48, 'b'), Settings{}));
        std::printf("\nThe core path alone, output replayed 240 lines a chunk (CPU per 1,000,000 lines)\n");
        std::printf("  %-28s %22s %22s\n", "", "back to back", "1.5 ms apart");
        const std::pair<const char*, std::function<std::string(long)>> kinds[] = {
            {"\"line <i>\"", [](long i) { return "line " + std::to_string(i); }},
            {"\"[Render] GET ... (~80 B)\"",
             [](long i) { return "[Render] GET /render?page=" + std::to_string(i) + " 200 in 12 ms, 3 layers, cache warm"; }},
        };
        long stops = 0;
        for (const auto& [name, line] : kinds) {
            std::printf("  %-28s", name);
            for (const auto pause : {std::chrono::microseconds(0), std::chrono::microseconds(1500)}) {
                replay.chunks = make_chunks(lines, 240, line);
                replay.pause = pause;
                const CpuTime before = cpu_time();
                (void)supervisor_start(replay_app, build_start_options(replay_app));
                replay_events.wait_stops(++stops);
                const CpuTime used = cpu_time() - before;
                std::printf(" %5.2f s (user %.2f s)", used.total() * 1e6 / lines, used.user * 1e6 / lines);
            }
            std::printf("\n");
        }
        replay_app.shut_down();
    }

    app.shut_down();
    fs::remove_all(root);
    return 0;
}
