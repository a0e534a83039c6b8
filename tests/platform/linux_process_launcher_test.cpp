// The Linux process launcher against real children (/bin/sh): what a child
// inherits, how an exec failure is reported, and how output is read.
#include "linux/linux_process_launcher.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <unistd.h>
#include <sstream>
#include <string>
#include <vector>

namespace tessaro {
namespace {

using namespace std::chrono_literals;

struct Collected {
    std::string out;
    std::size_t chunks = 0;
    std::optional<int> exit_code;
    bool ended = false;
};

// Reads every event until the stream is over (a stuck child fails the test
// after a minute instead of hanging it).
Collected collect(ChildEvents& events) {
    Collected c;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
        auto event = events.next(1000ms);
        if (!event) break;
        if (auto* chunk = std::get_if<OutputChunk>(&*event)) {
            if (chunk->stream == OutputStream::Stdout) {
                c.out += chunk->bytes;
                ++c.chunks;
            }
        } else if (auto* ended = std::get_if<ChildTerminated>(&*event)) {
            c.exit_code = ended->exit_code;
            c.ended = true;
        }
    }
    return c;
}

Collected run_shell(LinuxProcessLauncher& launcher, const std::string& script) {
    SpawnRequest request;
    request.program = "/bin/sh";
    request.arguments = {"-c", script};
    auto child = launcher.spawn(request);
    EXPECT_TRUE(child.has_value()) << (child ? "" : child.error());
    if (!child) return {};
    return collect(*child->events);
}

void on_usr1(int) {}

TEST(LinuxProcessLauncher, AChildGetsItsThreeStreamsAndDefaultSignalsOnly) {
    // This process ignores SIGPIPE and handles SIGUSR1, as a GUI program may;
    // the child must start with neither, and with nothing blocked.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction handle {};
    handle.sa_handler = on_usr1;
    struct sigaction old_pipe {}, old_usr1 {};
    ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old_pipe), 0);
    ASSERT_EQ(::sigaction(SIGUSR1, &handle, &old_usr1), 0);
    sigset_t blocked, previous;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR2);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &previous), 0);

    LinuxProcessLauncher launcher;
    const Collected c = run_shell(launcher, "ls /proc/$$/fd; grep -E '^(SigBlk|SigIgn):' /proc/$$/status");

    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    ::sigaction(SIGPIPE, &old_pipe, nullptr);
    ::sigaction(SIGUSR1, &old_usr1, nullptr);

    EXPECT_TRUE(c.ended);
    EXPECT_EQ(c.exit_code, 0);
    std::istringstream lines(c.out);
    std::vector<std::string> fds;
    std::string line;
    while (std::getline(lines, line) && !line.starts_with("Sig")) fds.push_back(line);
    EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2"})) << c.out;
    EXPECT_NE(c.out.find("SigBlk:\t0000000000000000"), std::string::npos) << c.out;
    EXPECT_NE(c.out.find("SigIgn:\t0000000000000000"), std::string::npos) << c.out;
}

TEST(LinuxProcessLauncher, ExecFailuresAreTheSpawnsError) {
    LinuxProcessLauncher launcher;
    const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                      ("tessaro-launcher-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "not-executable") << "echo never\n";
    std::filesystem::permissions(dir / "not-executable", std::filesystem::perms::owner_read);
    std::ofstream(dir / "not-a-program") << "\x01\x02 nothing a kernel can run\n";
    std::filesystem::permissions(dir / "not-a-program", std::filesystem::perms::owner_all);
    struct Case {
        std::filesystem::path program;
        std::string error;
    };
    const Case cases[] = {
        {dir / "missing", "No such file or directory (os error 2)"},
        {dir / "not-executable", "Permission denied (os error 13)"},
        {dir, "Permission denied (os error 13)"},
        {dir / "not-a-program", "Exec format error (os error 8)"},
    };
    for (const auto& c : cases) {
        SpawnRequest request;
        request.program = c.program;
        auto child = launcher.spawn(request);
        ASSERT_FALSE(child.has_value()) << c.program;
        EXPECT_EQ(child.error(), c.error);
    }
    std::filesystem::remove_all(dir);
    // The launcher goes on working after failures.
    EXPECT_EQ(run_shell(launcher, "echo ok").out, "ok\n");
}

TEST(LinuxProcessLauncher, OutputWrittenALineAtATimeIsReadManyLinesAtOnce) {
    LinuxProcessLauncher launcher;
    constexpr int LINES = 20000;
    const Collected c = run_shell(launcher, "i=0; while [ $i -lt " + std::to_string(LINES) +
                                                " ]; do echo \"line $i\"; i=$((i+1)); done");
    std::string expected;
    for (int i = 0; i < LINES; ++i) expected += "line " + std::to_string(i) + "\n";
    EXPECT_EQ(c.out, expected);
    // One read per written line would make 20,000 chunks; a reader that lets
    // output gather makes a few dozen. The bound is far from both.
    EXPECT_LT(c.chunks, static_cast<std::size_t>(LINES / 4));
}

}
}
