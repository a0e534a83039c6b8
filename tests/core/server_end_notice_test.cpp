#include "command_surface.h"
#include "setup.h"
#include "supervisor.h"
#include "test_support.h"
#include "tray_actions.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <memory>
#include <thread>

namespace tessaro {
namespace {

using namespace test;

std::expected<void, std::string> start(TestApp& t) {
    return supervisor_start(t.app(), build_start_options(t.app()));
}

// The running fixture server ends with this code once it has answered.
void crash_on_cue(TestApp& t, int code) {
    HttpRequest request;
    request.port = t.port();
    request.path = "/exit?code=" + std::to_string(code);
    (void)t.http.send(request);
}

std::string unexpected_exit(int code) {
    return "Server exited unexpectedly (code " + std::to_string(code) + ").";
}

TEST(ServerEndNotice, AnEndNobodyAskedForIsToldOnceInTheLogsWordsAndTakenBackByTheNextStart) {
    TestApp t;
    t.create_state();
    const std::string port = std::to_string(t.port());
    struct Case {
        std::string fixture;
        std::string words;
        std::function<void(TestApp&)> once_healthy;  // the cue for an end while running
        bool port_taken = false;
    };
    const Case cases[] = {
        {"{exitAtOnce: 1}", unexpected_exit(1), nullptr},
        {"{}", unexpected_exit(9), [](TestApp& app) { crash_on_cue(app, 9); }},
        // An end by itself with code 0 is still an end nobody asked for.
        {"{exitAtOnce: 0}", "Server stopped.", nullptr},
        {"{stdout: 'x\\n', killSelf: true}", std::string(SELF_KILLED_MESSAGE), nullptr},
        // A start whose server finds its port taken: the real fixture server
        // meets a real listener and exits with its port-in-use code.
        {"{}", "Port " + port + " is already in use \u2014 is another copy running?", nullptr, true},
    };
    std::vector<std::string> expected;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fixture + " " + c.words);
        std::optional<PortHolder> holder;
        if (c.port_taken) {
            holder.emplace(t.port());
            ASSERT_TRUE(holder->listening());
        }
        t.events.clear();
        t.use_fixture(c.fixture);
        ASSERT_TRUE(start(t).has_value());
        if (!expected.empty()) expected.push_back("withdrawn");
        if (c.once_healthy) {
            ASSERT_TRUE(t.wait_until_healthy());
            c.once_healthy(t);
        }
        ASSERT_TRUE(t.events.wait_for_log_text("[Server] " + c.words));
        ASSERT_TRUE(t.shell.settle());
        expected.push_back("ended: " + c.words);
        EXPECT_EQ(t.shell.notices(), expected);
        EXPECT_EQ(t.state().last_exit(), c.words);
    }
    // The server runs again: the last notice is taken back, and nothing more.
    t.use_fixture("{}");
    ASSERT_TRUE(start(t).has_value());
    ASSERT_TRUE(t.wait_until_healthy());
    ASSERT_TRUE(t.shell.settle());
    expected.push_back("withdrawn");
    EXPECT_EQ(t.shell.notices(), expected);
}

// Each way the program or the user ends the server; none of them is told.
TEST(ServerEndNotice, EndsAskedForAreNeverTold) {
    struct Case {
        std::string name;
        std::string fixture;
        std::string end_words;
        std::function<void(TestApp&)> end;
    };
    const auto stop_from_the_page = [](TestApp& t) {
        CommandSurface commands(t.app());
        auto answered = std::make_shared<std::promise<void>>();
        commands.dispatch("stop_server", Json::object(), [answered](CommandOutcome) { answered->set_value(); });
        ASSERT_EQ(answered->get_future().wait_for(20s), std::future_status::ready);
    };
    const Case cases[] = {
        {"stop from the page", "{}", "Server stopped.", stop_from_the_page},
        // The exit code would pass for a crash; the stop was asked for all the same.
        {"stop answered with an error exit", "{shutdownExitCode: 1}", unexpected_exit(1), stop_from_the_page},
        {"stop of a server that ignores it", "{ignoreShutdown: true}", "Server was terminated.",
         [](TestApp& t) { supervisor_stop(t.app()); }},
        {"restart from the tray", "{}", "Server stopped.",
         [](TestApp& t) {
             handle_tray_menu(t.app(), "restart");
             ASSERT_TRUE(t.events.wait_for_log_text("[Server] Server stopped."));
             ASSERT_TRUE(t.events.wait_for_status(true));
             ASSERT_TRUE(t.wait_until_healthy());
         }},
        {"quit from the tray", "{}", "Server stopped.",
         [](TestApp& t) {
             handle_tray_menu(t.app(), "quit");
             ASSERT_TRUE(t.shell.wait_for_exit(20s));
             EXPECT_EQ(t.shell.exit_code(), 0);
         }},
        {"the final exit", "{}", "Server was terminated.",
         [](TestApp& t) {
             on_final_exit(t.app());
             EXPECT_TRUE(t.app().exit_within(10s));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestApp t;
        t.create_state();
        t.use_fixture(c.fixture);
        ASSERT_TRUE(start(t).has_value());
        ASSERT_TRUE(t.wait_until_healthy());
        c.end(t);
        if (::testing::Test::HasFatalFailure()) return;
        ASSERT_TRUE(t.events.wait_for_log_text("[Server] " + c.end_words));
        ASSERT_TRUE(t.shell.settle());
        EXPECT_EQ(t.shell.notices(), std::vector<std::string>{});
    }
}

// The server crashes (code 7) just as a stop comes, whose shutdown it would
// answer with code 1. Either end may win, and the crash may be told or not;
// the end the stop asked for never is.
TEST(ServerEndNotice, AStopRacingAnOwnEndIsNeverToldAsAnOwnEnd) {
    TestApp t;
    t.create_state();
    t.use_fixture("{shutdownExitCode: 1}");
    const std::string asked = unexpected_exit(1);
    const std::string own = unexpected_exit(7);
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE(round);
        t.events.clear();
        ASSERT_TRUE(start(t).has_value());
        ASSERT_TRUE(t.wait_until_healthy());
        std::thread crash([&t] { crash_on_cue(t, 7); });
        supervisor_stop(t.app());
        crash.join();
        ASSERT_TRUE(t.events.wait_for_event("server-log", [&](const Json& entry) {
            return entry["text"] == "[Server] " + asked || entry["text"] == "[Server] " + own;
        }));
    }
    ASSERT_TRUE(t.shell.settle());
    for (const std::string& notice : t.shell.notices()) {
        EXPECT_TRUE(notice == "ended: " + own || notice == "withdrawn") << notice;
    }
}

}
}
