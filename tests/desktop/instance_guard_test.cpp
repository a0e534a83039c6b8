// The single-instance guard used without a session bus, with real sockets
// and a real GLib main loop on the test's thread: whatever a client of its
// socket does, the loop keeps running and a real second start is handed over.

#include "constants.h"
#include "unix_socket_instance_guard.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <signal.h>
#include <functional>
#include <limits>
#include <filesystem>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tessaro {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// GLib reads the runtime folder once per process: one private folder for
// every case, which keep apart by the guard's name.
const fs::path& runtime_dir() {
    static const fs::path dir = [] {
        char pattern[] = "/tmp/tessaro-guard-XXXXXX";
        const char* made = ::mkdtemp(pattern);
        if (made == nullptr) std::abort();
        ::setenv("XDG_RUNTIME_DIR", made, 1);
        return fs::path(made);
    }();
    return dir;
}

std::string unique_name() {
    static int counter = 0;
    return "guard-test-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
}

fs::path socket_path(const std::string& name) {
    return runtime_dir() / (name + ".sock");
}

int connect_to(const std::string& name) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = socket_path(name).string();
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// The running instance: the guard listening on this thread's main loop.
struct Primary {
    std::string name = unique_name();
    std::unique_ptr<UnixSocketInstanceGuard> guard;
    std::vector<std::vector<std::string>> handed;

    Primary() {
        (void)runtime_dir();  // before GLib first reads it
        char program[] = "tessaro";
        char* argv[] = {program, nullptr};
        auto outcome = UnixSocketInstanceGuard::acquire_or_forward(name, 1, argv);
        if (!outcome || !std::holds_alternative<std::unique_ptr<UnixSocketInstanceGuard>>(*outcome)) std::abort();
        guard = std::move(std::get<std::unique_ptr<UnixSocketInstanceGuard>>(*outcome));
        guard->listen([this](std::vector<std::string> arguments) { handed.push_back(std::move(arguments)); });
    }

    // Runs the main loop until `done` holds or `limit` has passed; a source
    // that blocks the loop shows as a limit passed long ago.
    bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        // Wakes the loop now and then, so the deadline is seen without input.
        const guint tick = g_timeout_add(20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
        bool held = done();
        while (!held && std::chrono::steady_clock::now() < deadline) {
            g_main_context_iteration(nullptr, TRUE);
            held = done();
        }
        g_source_remove(tick);
        return held;
    }
};

// A second start of the real kind, on a thread of its own: it blocks until
// the primary answers or its own time limit is over.
struct SecondStart {
    std::atomic<bool> finished{false};
    std::expected<UnixSocketInstanceGuard::Outcome, std::string> outcome = std::unexpected("not run");
    std::thread thread;

    SecondStart(const std::string& name, std::vector<std::string> arguments) {
        thread = std::thread([this, name, arguments = std::move(arguments)]() mutable {
            std::vector<char*> argv;
            for (auto& argument : arguments) argv.push_back(argument.data());
            argv.push_back(nullptr);
            outcome = UnixSocketInstanceGuard::acquire_or_forward(name, static_cast<int>(arguments.size()), argv.data());
            finished = true;
        });
    }
    ~SecondStart() {
        if (thread.joinable()) thread.join();
    }
    bool forwarded() const {
        return outcome && std::holds_alternative<UnixSocketInstanceGuard::Forwarded>(*outcome);
    }
};

// A client of the socket that misbehaves on a thread of its own until the
// primary drops it or the case is over.
struct HostileClient {
    std::atomic<bool> connected{false};
    std::atomic<bool> stop{false};
    std::atomic<bool> dropped{false};
    std::thread thread;

    HostileClient(const std::string& name, std::function<bool(int fd, const std::atomic<bool>& stop)> behave) {
        thread = std::thread([this, name, behave = std::move(behave)] {
            const int fd = connect_to(name);
            if (fd < 0) return;
            connected = true;
            dropped = !behave(fd, stop);
            ::close(fd);
        });
    }
    ~HostileClient() {
        stop = true;
        if (thread.joinable()) thread.join();
    }
};

// Sleeps in small steps so a case can end it early; false once told to stop.
bool pause(std::chrono::milliseconds span, const std::atomic<bool>& stop) {
    const auto until = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < until) {
        if (stop) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// One byte every 0.8 s, for longer than a second start waits: each read on
// its own would come well within a per-read timeout. False once the primary
// has dropped the connection.
bool slow_drip(int fd, const std::atomic<bool>& stop) {
    for (int i = 0; i < 9; ++i) {
        if (!send_all(fd, "x")) return false;
        if (!pause(800ms, stop)) return true;
    }
    return true;
}

// Connects and says nothing, holding the connection open.
bool silent(int fd, const std::atomic<bool>& stop) {
    for (int i = 0; i < 120; ++i) {
        if (!pause(100ms, stop)) return true;
        char byte;
        // A closed connection reads as its end.
        if (::recv(fd, &byte, 1, MSG_DONTWAIT) == 0) return false;
    }
    return true;
}

TEST(UnixSocketInstanceGuard, AStalledClientNeitherBlocksTheLoopNorDelaysASecondStart) {
    struct Case {
        const char* name;
        std::function<bool(int, const std::atomic<bool>&)> behave;
        int clients;
    };
    const Case cases[] = {
        {"one byte every 0.8 s", slow_drip, 1},
        {"connected and silent", silent, 1},
        {"eight clients dripping at once", slow_drip, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Primary primary;
        std::vector<std::unique_ptr<HostileClient>> clients;
        for (int i = 0; i < c.clients; ++i) clients.push_back(std::make_unique<HostileClient>(primary.name, c.behave));
        // Connected (into the listening backlog) before the second start.
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        const auto all_connected = [&] {
            for (const auto& client : clients) {
                if (!client->connected) return false;
            }
            return true;
        };
        while (!all_connected() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
        ASSERT_TRUE(all_connected());

        SecondStart second(primary.name, {"/usr/bin/tessaro", "tessaro://start"});
        // Well within a second start's own time limit, with the loop turning.
        ASSERT_TRUE(primary.run_until([&] { return second.finished.load(); }, HANDOFF_TIME_LIMIT + 2s));
        EXPECT_TRUE(second.forwarded()) << (second.outcome ? "" : second.outcome.error());
        ASSERT_TRUE(primary.run_until([&] { return !primary.handed.empty(); }, 2s));
        ASSERT_EQ(primary.handed.size(), 1u);
        EXPECT_EQ(primary.handed[0], (std::vector<std::string>{"/usr/bin/tessaro", "tessaro://start"}));

        // The stalled clients are dropped within the guard's own deadline,
        // and nothing they sent was taken for a second start.
        EXPECT_TRUE(primary.run_until(
            [&] {
                for (const auto& client : clients) {
                    if (!client->dropped) return false;
                }
                return true;
            },
            5s));
        EXPECT_EQ(primary.handed.size(), 1u);
    }
}

TEST(UnixSocketInstanceGuard, AMessageAboveTheCapIsRefusedAndOneBelowItHandedOver) {
    struct Case {
        const char* name;
        std::size_t argument_size;
        bool handed_over;
    };
    const Case cases[] = {
        {"60 KiB", 60 * 1024, true},
        {"65 KiB", 65 * 1024, false},
        {"900 KiB", 900 * 1024, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Primary primary;
        const int fd = connect_to(primary.name);
        ASSERT_GE(fd, 0);
        std::string message = std::string("/home") + '\0' + "tessaro" + '\0' + std::string(c.argument_size, 'a') + '\0';
        // Sent from a thread: a refused message may leave the sender blocked
        // until the primary closes the connection.
        std::thread sender([fd, message] {
            (void)send_all(fd, message);
            ::shutdown(fd, SHUT_WR);
        });
        char ack = 0;
        bool answered = false;
        bool closed = false;
        primary.run_until(
            [&] {
                const ssize_t n = ::recv(fd, &ack, 1, MSG_DONTWAIT);
                answered = n == 1;
                closed = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
                return answered || closed;
            },
            5s);
        sender.join();
        ::close(fd);
        EXPECT_EQ(answered, c.handed_over);
        EXPECT_EQ(primary.handed.size(), c.handed_over ? 1u : 0u);
        if (c.handed_over) {
            ASSERT_EQ(primary.handed[0].size(), 2u);
            EXPECT_EQ(primary.handed[0][1].size(), c.argument_size);
        }
        // A real second start still gets through afterwards.
        SecondStart second(primary.name, {"/usr/bin/tessaro"});
        ASSERT_TRUE(primary.run_until([&] { return second.finished.load(); }, HANDOFF_TIME_LIMIT + 2s));
        EXPECT_TRUE(second.forwarded());
    }
}

// Another user reaching the socket (its folder or the socket itself left
// open to others) is not taken for a second start.
TEST(UnixSocketInstanceGuard, AnotherUsersMessageIsNotHandedOver) {
    if (::geteuid() != 0) GTEST_SKIP() << "becoming another user needs root";
    Primary primary;
    // Opened up so that the other user can connect at all.
    ASSERT_EQ(::chmod(runtime_dir().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(socket_path(primary.name).c_str(), 0777), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        const int fd = connect_to(primary.name);
        if (fd < 0) ::_exit(3);
        const std::string message = std::string("/") + '\0' + "tessaro" + '\0' + "tessaro://start" + '\0';
        // The primary may drop us before the message is out: refused as well.
        if (!send_all(fd, message)) ::_exit(1);
        ::shutdown(fd, SHUT_WR);
        char ack = 0;
        timeval limit{.tv_sec = 5, .tv_usec = 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ::_exit(::recv(fd, &ack, 1, 0) == 1 ? 0 : 1);
    }
    int status = -1;
    ASSERT_TRUE(primary.run_until([&] { return ::waitpid(child, &status, WNOHANG) == child; }, 8s));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1) << "0: handed over; 2 or 3: the other user could not even connect";
    EXPECT_TRUE(primary.handed.empty());
}

// How many descriptors this process has open; when none is left even to
// look, as good as all of them.
int open_descriptors() {
    std::error_code ec;
    int count = 0;
    for (fs::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) ++count;
    return ec ? std::numeric_limits<int>::max() : count - 1;  // less the iterator's own
}

// A program of this user opens 1024 silent connections as fast as the
// socket takes them, while the primary may open only a few dozen descriptors.
TEST(UnixSocketInstanceGuard, AConnectionFloodIsBoundedAndLeavesDescriptorsForAServerStart) {
    Primary primary;
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    const int in_use = open_descriptors();
    struct Restore {
        rlimit limit;
        ~Restore() { ::setrlimit(RLIMIT_NOFILE, &limit); }
    } restore{saved};
    const rlimit lowered{static_cast<rlim_t>(in_use + 64), saved.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);

    // Ended however the case ends.
    struct Flooder {
        pid_t pid = -1;
        void end() {
            if (pid <= 0) return;
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            pid = -1;
        }
        ~Flooder() { end(); }
    } flooder;
    const std::string path = socket_path(primary.name).string();
    flooder.pid = ::fork();
    ASSERT_GE(flooder.pid, 0);
    if (flooder.pid == 0) {
        const rlimit wide{std::min<rlim_t>(4096, saved.rlim_max), saved.rlim_max};
        ::setrlimit(RLIMIT_NOFILE, &wide);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        // Until 1024 are connected or the test ends it; a full backlog
        // refuses at once and is tried again a moment later.
        for (int made = 0; made < 1024;) {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
            if (fd < 0) ::_exit(2);
            if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
                ++made;
                continue;
            }
            ::close(fd);
            const timespec pause{0, 1000000};
            ::nanosleep(&pause, nullptr);
        }
        ::pause();
        ::_exit(0);
    }

    // Watched over a span longer than a connection's time limit, so that
    // silent connections are dropped and the next ones taken meanwhile. A
    // loop that spun on a connection it cannot take would turn hundreds of
    // thousands of times; a resting one wakes for its 20 ms tick and the
    // connections it reads.
    long turns = 0;
    int most_open = 0;
    const auto until = std::chrono::steady_clock::now() + UnixSocketInstanceGuard::MESSAGE_TIME_LIMIT + 1s;
    primary.run_until(
        [&] {
            ++turns;
            most_open = std::max(most_open, open_descriptors());
            return std::chrono::steady_clock::now() >= until;
        },
        30s);
    RecordProperty("main_loop_turns", static_cast<int>(turns));
    EXPECT_LT(turns, 5000) << "the main loop spun: " << turns << " turns";
    EXPECT_LE(most_open, in_use + static_cast<int>(UnixSocketInstanceGuard::MAX_CONNECTIONS) + 2)
        << "more connections read at once than the bound";

    // A server start still gets its pipes.
    std::vector<int> pipes;
    for (int i = 0; i < 4; ++i) {
        int ends[2];
        ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0) << "no descriptors left for a server start: " << std::strerror(errno);
        pipes.insert(pipes.end(), {ends[0], ends[1]});
    }
    for (const int fd : pipes) ::close(fd);

    // Once the flood is over, a real second start is handed over.
    flooder.end();
    SecondStart second(primary.name, {"/usr/bin/tessaro", "tessaro://start"});
    ASSERT_TRUE(primary.run_until([&] { return second.finished.load(); }, HANDOFF_TIME_LIMIT + 2s));
    EXPECT_TRUE(second.forwarded()) << (second.outcome ? "" : second.outcome.error());
    ASSERT_TRUE(primary.run_until([&] { return !primary.handed.empty(); }, 2s));
    EXPECT_EQ(primary.handed.size(), 1u) << "nothing of the flood was taken for a second start";
}

}
}
