// Faults that need POSIX process control to make: a save killed midway, a
// server whose helpers would outlive it, files far larger than they should
// be (with what the kernel counts as read).
#include "settings.h"
#include "setup.h"
#include "supervisor.h"
#include "user_folder.h"
#include "test_support.h"

#include <algorithm>
#include <functional>
#include <gtest/gtest.h>
#include <random>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace tessaro {
namespace {

using namespace test;

// A save killed midway leaves its temporary file beside settings.json. The
// next save clears every such leftover and nothing else: names that only look
// alike, folders and links stay.
TEST(SettingsSaveFaults, TemporaryFilesOfKilledSavesAreClearedByTheNextSave) {
    TempDir dir;
    const fs::path data = dir.path();
    const std::vector<fs::path> not_ours = {
        data / ".settings.json.abc",     data / ".settings.json.ABCDEFG", data / "settings.json.ABCDEF",
        data / ".other.json.ABCDEF",     data / ".settings.json.AB-DEF",  data / ".settings.jsonXABCDEF",
    };
    for (const fs::path& path : not_ours) write_file(path, "not ours");
    fs::create_directory(data / ".settings.json.DIR123");
    fs::create_symlink(data / "settings.json.ABCDEF", data / ".settings.json.LINK12");

    // Kill a process that saves in a loop, many times, at random moments.
    std::mt19937 random(12345);
    std::uniform_int_distribution<int> pause_us(0, 3000);
    for (int round = 0; round < 300; ++round) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            for (;;) (void)write_settings_file(data, Settings{"/round/" + std::to_string(round), round % 2 == 0});
        }
        std::this_thread::sleep_for(std::chrono::microseconds(pause_us(random)));
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        if (fs::exists(data / "settings.json")) {
            ASSERT_TRUE(parse_settings_text(read_file(data / "settings.json")).has_value()) << "torn in round " << round;
        }
    }

    ASSERT_TRUE(write_settings_file(data, Settings{"/final", true}).has_value());
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(data)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with(".settings.json.") && name.size() == 21 && entry.is_regular_file() &&
            !entry.is_symlink() && std::ranges::find(not_ours, entry.path()) == not_ours.end()) {
            left.push_back(name);
        }
    }
    EXPECT_TRUE(left.empty()) << left.size() << " temporary files left, e.g. " << left.front();
    for (const fs::path& path : not_ours) EXPECT_EQ(read_file(path), "not ours") << path;
    EXPECT_TRUE(fs::is_directory(data / ".settings.json.DIR123"));
    EXPECT_TRUE(fs::is_symlink(data / ".settings.json.LINK12"));
    EXPECT_EQ(load_settings(data), (Settings{"/final", true}));
}

// Waits for a process that is not our child to end (the pidfd reads as ready
// when it does); true at once when it is already gone.
bool ends_within(pid_t pid, std::chrono::milliseconds timeout) {
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) return errno == ESRCH;
    pollfd ended{.fd = fd, .events = POLLIN, .revents = 0};
    const bool done = ::poll(&ended, 1, static_cast<int>(timeout.count())) == 1;
    ::close(fd);
    return done;
}

struct HelperReaper {
    std::vector<pid_t> pids;
    ~HelperReaper() {
        for (const pid_t pid : pids) {
            if (!ends_within(pid, 0ms)) ::kill(pid, SIGKILL);
        }
    }
};

// The rendering server starts helpers of its own (the real one, a browser):
// one stays in its process group, one makes a session of its own. The server
// ignores the shutdown request.
void use_server_with_helpers(TestApp& t, const fs::path& pids_file, const std::string& marker) {
    const std::string helper = "['-e', 'setInterval(() => {}, 1000)', " + Json(marker).dump() + "]";
    write_file(t.resources() / "server" / "server.cjs",
               "const {spawn} = require('node:child_process');\n"
               "const fs = require('node:fs');\n"
               "const kept = spawn(process.execPath, " + helper + ", {stdio: 'ignore'});\n"
               "const apart = spawn(process.execPath, " + helper + ", {stdio: 'ignore', detached: true});\n"
               "fs.writeFileSync(" + Json(pids_file.string() + ".tmp").dump() + ", JSON.stringify([kept.pid, apart.pid]));\n"
               "fs.renameSync(" + Json(pids_file.string() + ".tmp").dump() + ", " + Json(pids_file.string()).dump() + ");\n"
               "require(" + Json(fixture_path("fixture_server.cjs").string()).dump() + ")({ignoreShutdown: true});\n");
}

TEST(ServerTree, WhatTheServerStartedEndsWithIt) {
    struct Case {
        const char* what;
        std::function<void(TestApp&)> end;
        bool reaches_other_sessions;
    };
    const Case cases[] = {
        {"a stop the server ignores, then the kill", [](TestApp& t) { supervisor_stop(t.app()); }, true},
        {"the final exit's kill", [](TestApp& t) { on_final_exit(t.app()); }, true},
        // Ended by itself: its group goes with it; a helper in a session of
        // its own has already lost its parent and is not found.
        {"the server ends by itself", [](TestApp& t) {
             HttpRequest request;
             request.port = t.port();
             request.path = "/exit?code=0";
             (void)t.http.send(request);
             ASSERT_TRUE(t.events.wait_for_status(false));
         }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestApp t;
        t.create_state();
        const fs::path pids_file = t.root() / "helpers.json";
        const std::string marker = (t.root() / "helper-marker").string();
        use_server_with_helpers(t, pids_file, marker);
        ASSERT_TRUE(supervisor_start(t.app(), build_start_options(t.app())).has_value());
        ASSERT_TRUE(t.wait_until_healthy(20s));
        ASSERT_TRUE(wait_until([&] { return fs::exists(pids_file); }));
        const Json pids = Json::parse(read_file(pids_file));
        const pid_t kept = pids[0].get<pid_t>();
        const pid_t apart = pids[1].get<pid_t>();
        // Whatever this case leaves, the next one does not inherit it.
        const HelperReaper reaper{{kept, apart}};

        c.end(t);
        if (::testing::Test::HasFatalFailure()) return;
        EXPECT_FALSE(t.state().is_running());
        EXPECT_TRUE(ends_within(kept, 10s)) << "the helper in the server's group was left running";
        if (c.reaches_other_sessions) {
            EXPECT_TRUE(ends_within(apart, 10s)) << "the helper in a session of its own was left running";
            EXPECT_EQ(count_processes_with(marker), 0);
        }
        EXPECT_EQ(count_processes_with(t.resources().string()), 0);
    }
}

// Bytes this process has read through read() and its kin so far.
std::uint64_t bytes_read_so_far() {
    const std::string io = read_file("/proc/self/io");
    const std::size_t at = io.find("rchar: ");
    return at == std::string::npos ? 0 : std::stoull(io.substr(at + 7));
}

// A file of `size` bytes that begins with `head` and is a hole after it.
void write_sparse(const fs::path& path, std::string_view head, std::uintmax_t size) {
    write_file(path, head);
    fs::resize_file(path, size);
}

// A damaged settings.json or version marker of any size costs at most its
// bound to look at: the defaults apply (or the folder is installed again) and
// the file itself stays as it is.
TEST(OversizedFiles, AreRefusedAfterReadingNoMoreThanTheirBound) {
    constexpr std::uintmax_t GIB = 1024ull * 1024 * 1024;
    constexpr std::uint64_t SLACK = 256 * 1024;  // stdio's buffer and whatever else this process reads
    const std::string no_autostart = "{\"autostartServer\": false}";
    struct Case {
        const char* what;
        std::uintmax_t size;
        bool read;
    };
    const Case cases[] = {
        {"exactly 1 MiB", SETTINGS_FILE_LIMIT, true},
        {"1 MiB and one byte", SETTINGS_FILE_LIMIT + 1, false},
        {"3 GiB, sparse", 3 * GIB, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const fs::path file = dir.path() / "settings.json";
        // White space after the object is allowed, so the 1 MiB file is valid.
        write_file(file, no_autostart + std::string(static_cast<std::size_t>(std::min<std::uintmax_t>(c.size, SETTINGS_FILE_LIMIT + 1)) - no_autostart.size(), ' '));
        if (c.size > SETTINGS_FILE_LIMIT + 1) write_sparse(file, no_autostart, c.size);
        const auto written = fs::last_write_time(file);
        const std::uint64_t before = bytes_read_so_far();
        const Settings loaded = load_settings(dir.path());
        EXPECT_LE(bytes_read_so_far() - before, SETTINGS_FILE_LIMIT + 1 + SLACK);
        EXPECT_EQ(loaded.autostartServer, !c.read) << "read: no autostart; refused: the defaults";
        EXPECT_EQ(fs::file_size(file), c.size) << "the file is left as it is";
        EXPECT_EQ(fs::last_write_time(file), written);
    }

    // The version marker: "1.0.0" and then 3 GiB of nothing is not 1.0.0.
    TestApp t;
    write_file(t.resources() / "plugin" / "manifest.json", "{}");
    write_file(t.resources() / "extension" / "manifest.json", "{}");
    t.create_state();
    install_user_folder(t.app());
    const fs::path marker = t.data_dir() / INSTALLED_VERSION_FILE;
    ASSERT_EQ(read_file(marker), "1.0.0");
    write_sparse(marker, "1.0.0", 3 * GIB);
    fs::remove(t.documents() / "Tessaro" / "READ ME FIRST.txt");
    const std::uint64_t before = bytes_read_so_far();
    install_user_folder(t.app());
    EXPECT_LE(bytes_read_so_far() - before, VERSION_FILE_LIMIT + 1 + SLACK);
    EXPECT_TRUE(fs::exists(t.documents() / "Tessaro" / "READ ME FIRST.txt")) << "installed again";
    EXPECT_EQ(read_file(marker), "1.0.0");
}

}
}