// Which processes the release of the page ends: only a child of ours that
// runs WebKit's network process program, never another child, nor a
// process of that name further down or elsewhere. Real processes: a copy of
// sleep(1) under the program's name stands in for WebKit's.

#include "webkit_network_process.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/pidfd.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tessaro {
namespace {

namespace fs = std::filesystem;

constexpr int GENEROUS_MS = 30'000;

struct Folder {
    fs::path path;
    Folder() {
        std::string pattern = (fs::temp_directory_path() / "tessaro-netproc-XXXXXX").string();
        path = ::mkdtemp(pattern.data());
    }
    ~Folder() { fs::remove_all(path); }
};

// Each in a process group of its own, so that the group's end takes what
// it started with it.
pid_t spawn(const std::vector<std::string>& argv, int output = -1) {
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    posix_spawnattr_t attributes;
    ::posix_spawnattr_init(&attributes);
    ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    ::posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    if (output >= 0) ::posix_spawn_file_actions_adddup2(&actions, output, STDOUT_FILENO);
    pid_t pid = 0;
    const int failed = ::posix_spawn(&pid, args[0], &actions, &attributes, args.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attributes);
    return failed == 0 ? pid : -1;
}

// Our child, waited for with a bound; its wait status, or -1 if it lives on.
int ends_within(pid_t pid, int timeout_ms) {
    const int handle = ::pidfd_open(pid, 0);
    if (handle < 0) return -1;
    pollfd ended{.fd = handle, .events = POLLIN, .revents = 0};
    const bool done = ::poll(&ended, 1, timeout_ms) == 1;
    ::close(handle);
    if (!done) return -1;
    int status = 0;
    return ::waitpid(pid, &status, 0) == pid ? status : -1;
}

// The program's name in /proc is its file's, so a copy of sleep(1) called
// so looks like WebKit's network process in every way the search checks.
fs::path fake_program(const fs::path& folder, const std::string& name) {
    const fs::path program = folder / name;
    fs::copy_file("/bin/sleep", program);
    return program;
}

TEST(EndNetworkProcess, EndsOnlyOurChildThatRunsTheNetworkProgram) {
    Folder folder;
    const fs::path network = fake_program(folder.path, "WebKitNetworkProcess");
    const fs::path other = fake_program(folder.path, "WebKitWebProcess");
    const fs::path near_name = fake_program(folder.path, "WebKitNetworkProcessX");

    const pid_t ours = spawn({network.string(), "300"});
    const pid_t web = spawn({other.string(), "300"});
    // Same first 15 bytes, so the same name in /proc: only the program's
    // path tells it apart.
    const pid_t lookalike = spawn({near_name.string(), "300"});
    // A grandchild of the network program's name: not ours to end. The
    // shell tells its number once it runs.
    int pipe_ends[2];
    ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
    const std::string script = "\"" + network.string() + "\" 300 >/dev/null & echo $!; exec >&-; wait";
    const pid_t shell = spawn({"/bin/sh", "-c", script}, pipe_ends[1]);
    ::close(pipe_ends[1]);
    ASSERT_GT(ours, 0);
    ASSERT_GT(web, 0);
    ASSERT_GT(lookalike, 0);
    ASSERT_GT(shell, 0);
    pollfd told{.fd = pipe_ends[0], .events = POLLIN, .revents = 0};
    ASSERT_EQ(::poll(&told, 1, GENEROUS_MS), 1) << "the shell never started its child";
    char number[32] = {};
    ASSERT_GT(::read(pipe_ends[0], number, sizeof number - 1), 0);
    ::close(pipe_ends[0]);
    const pid_t grandchild = static_cast<pid_t>(std::atoi(number));
    ASSERT_GT(grandchild, 0);

    EXPECT_EQ(end_network_process(), 1);
    const int status = ends_within(ours, GENEROUS_MS);
    ASSERT_NE(status, -1) << "the network process lived on";
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    // Nothing else was ended, and nothing is left for a second call.
    EXPECT_EQ(ends_within(web, 0), -1);
    EXPECT_EQ(ends_within(lookalike, 0), -1);
    EXPECT_EQ(ends_within(shell, 0), -1);
    EXPECT_EQ(::kill(grandchild, 0), 0) << "a grandchild of that name was ended";
    EXPECT_EQ(end_network_process(), 0);

    for (const pid_t pid : {web, lookalike, shell}) {
        ::kill(-pid, SIGKILL);
        ends_within(pid, GENEROUS_MS);
    }
}

}
}
