// Faults that need POSIX process control to make: a save killed midway.
#include "settings.h"
#include "test_support.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <random>
#include <signal.h>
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

}
}
