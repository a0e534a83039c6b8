// The transient scope a child is moved into where a systemd user manager
// runs. No user manager can run here, so the manager is a stand-in on a real
// private bus (fake_systemd_manager.py) that records the calls; the cases
// without a bus or without a manager are the real thing.
#include "linux/systemd_scope.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace tessaro {
namespace {

// A helper process whose stdout the test reads line by line; killed and
// reaped at the end of the test.
class Helper {
public:
    explicit Helper(std::vector<std::string> argv) {
        int fds[2];
        if (::pipe(fds) != 0) return;
        m_pid = ::fork();
        if (m_pid == 0) {
            ::dup2(fds[1], 1);
            ::close(fds[0]);
            ::close(fds[1]);
            std::vector<char*> args;
            for (auto& a : argv) args.push_back(a.data());
            args.push_back(nullptr);
            ::execvp(args[0], args.data());
            ::_exit(127);
        }
        ::close(fds[1]);
        m_out = ::fdopen(fds[0], "r");
    }
    ~Helper() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        if (m_out != nullptr) std::fclose(m_out);
    }
    // The next line, without its end; nothing once the helper's output ends.
    std::optional<std::string> line() {
        if (m_out == nullptr) return std::nullopt;
        char* text = nullptr;
        std::size_t size = 0;
        const ssize_t n = ::getline(&text, &size, m_out);
        std::optional<std::string> result;
        if (n > 0) result = std::string(text, static_cast<std::size_t>(n) - (text[n - 1] == '\n' ? 1 : 0));
        std::free(text);
        return result;
    }

private:
    pid_t m_pid = -1;
    std::FILE* m_out = nullptr;
};

TEST(SystemdScope, ChildScopesBoundToOursWhereAManagerRunsAndNothingElsewhere) {
    const auto runtime = std::filesystem::temp_directory_path() / ("scope-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(runtime);
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);

    // No bus at all (and none is started for the asking).
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    auto placed = place_in_transient_scope(::getpid());
    ASSERT_FALSE(placed);
    EXPECT_EQ(placed.error(), "no session bus");

    // A bus with no manager on it.
    Helper bus({"dbus-daemon", "--session", "--nofork", "--print-address=1"});
    const auto address = bus.line();
    ASSERT_TRUE(address && !address->empty());
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address->c_str(), 1);
    placed = place_in_transient_scope(::getpid());
    ASSERT_FALSE(placed);
    EXPECT_EQ(placed.error(), "no systemd user manager on the session bus");

    // A manager: our own scope first, then the child's, bound to ours.
    Helper manager({TESSARO_SYSTEM_PYTHON, FAKE_MANAGER});
    ASSERT_EQ(manager.line(), "ready");
    const pid_t child = 424242;
    placed = place_in_transient_scope(child);
    ASSERT_TRUE(placed) << placed.error();
    const std::string own = "tessaro-" + std::to_string(::getpid()) + ".scope";
    const std::string own_call = R"({"name": ")" + own + R"(", "mode": "fail", "properties": {"PIDs": [)" +
                                 std::to_string(::getpid()) +
                                 R"(], "Description": "Tessaro", "CollectMode": "inactive-or-failed"}, "auxiliary": []})";
    EXPECT_EQ(manager.line(), own_call);
    const std::string child_call =
        R"({"name": "tessaro-server-424242.scope", "mode": "fail", "properties": {"PIDs": [424242], )"
        R"("Description": "Tessaro's server", "CollectMode": "inactive-or-failed", "BindsTo": [")" + own +
        R"("], "After": [")" + own + R"("]}, "auxiliary": []})";
    EXPECT_EQ(manager.line(), child_call);

    // A second child gets a scope of its own; ours is made once.
    placed = place_in_transient_scope(child + 1);
    ASSERT_TRUE(placed) << placed.error();
    const auto next = manager.line();
    ASSERT_TRUE(next);
    EXPECT_NE(next->find(R"("name": "tessaro-server-424243.scope")"), std::string::npos) << *next;
    std::filesystem::remove_all(runtime);
}

}
}
