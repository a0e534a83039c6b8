#include "server_log.h"
#include "supervisor.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <functional>
#include <utility>

namespace tessaro {
namespace {

using namespace test;

Json dump_of(const fs::path& file) {
    return Json::parse(read_file(file));
}

class SupervisorTest : public ::testing::Test {
protected:
    TestApp t;
    void SetUp() override { t.create_state(); }
    std::expected<void, std::string> start() { return supervisor_start(t.app(), build_start_options(t.app())); }
};

TEST_F(SupervisorTest, StartsNodeWithTheScriptAndTheServerEnvironment) {
    const fs::path dump = t.root() / "dump.json";
    t.use_fixture("{dumpFile: " + Json(dump.string()).dump() + "}");
    t.state().replace_settings({"  /opt/browser  ", true});
    ASSERT_TRUE(start().has_value());
    EXPECT_TRUE(t.state().is_running());
    ASSERT_TRUE(t.wait_until_healthy());

    const Json seen = dump_of(dump);
    ASSERT_EQ(seen["argv"].size(), 2u) << "exactly one argument: the script";
    EXPECT_EQ(seen["argv"][1], (t.resources() / "server" / "server.cjs").string());
    const Json& env = seen["env"];
    EXPECT_EQ(env["KVX_PACKAGED"], "1");
    EXPECT_EQ(env["KVX_PORT"], std::to_string(t.port()));
    EXPECT_EQ(env["KVX_INTERNAL_SECRET"], t.state().internal_secret());
    EXPECT_EQ(env["KVX_DATA_DIR"], t.data_dir().string());
    EXPECT_EQ(env["KVX_VERSION"], "1.0.0");
    EXPECT_EQ(env["NODE_ENV"], "production");
    EXPECT_EQ(env["KVX_BROWSER_PATH"], "  /opt/browser  ") << "passed untrimmed";
    EXPECT_EQ(env["PATH"], std::getenv("PATH")) << "the program's own environment is inherited";
    EXPECT_EQ(seen["cwd"], fs::current_path().string());

    // The first status event reports the new child.
    const auto statuses = t.events.payloads("server-status");
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses.front().dump(),
              Json({{"running", true}, {"port", t.port()}, {"last_exit", nullptr}}).dump());
}

TEST_F(SupervisorTest, BlankOrMissingBrowserPathAddsNoVariable) {
    for (const std::optional<std::string>& path : {std::optional<std::string>{}, std::optional<std::string>{" \t "},
                                                   std::optional<std::string>{""}}) {
        const fs::path dump = t.root() / "dump.json";
        fs::remove(dump);
        t.use_fixture("{dumpFile: " + Json(dump.string()).dump() + "}");
        t.state().replace_settings({path, true});
        ASSERT_TRUE(start().has_value());
        ASSERT_TRUE(t.wait_until_healthy());
        EXPECT_FALSE(dump_of(dump)["env"].contains("KVX_BROWSER_PATH"));
        supervisor_stop(t.app());
        ASSERT_FALSE(t.state().is_running());
    }
}

TEST_F(SupervisorTest, StartWhileRunningDoesNothing) {
    ASSERT_TRUE(start().has_value());
    ASSERT_TRUE(t.wait_until_healthy());
    const auto events_before = t.events.events().size();
    ASSERT_TRUE(start().has_value());
    EXPECT_EQ(t.events.events().size(), events_before) << "no event, no log";
    EXPECT_EQ(count_processes_with(t.resources().string()), 1);
}

TEST_F(SupervisorTest, StartFailuresLeaveTheStateAsItWas) {
    // A previous exit message must survive failed starts.
    t.use_fixture("{exitAtOnce: 1}");
    ASSERT_TRUE(start().has_value());
    ASSERT_TRUE(t.events.wait_for_status(false));
    const auto last_exit = t.state().last_exit();
    ASSERT_EQ(last_exit, "Server exited unexpectedly (code 1).");

    t.remove_server_script();
    const auto missing = start();
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), "Server bundle not found at " + (t.fallback_root() / "resources" / "server" / "server.cjs").string() +
                                   ". Reinstall the app.")
        << "with no script in the installation the build-time folder is tried";
    EXPECT_FALSE(t.state().is_running());
    EXPECT_EQ(t.state().last_exit(), last_exit);
}

TEST(SupervisorSidecar, MissingNodeIsReported) {
    TestApp t(TestApp::Options{.with_node = false});
    t.create_state();
    const auto started = supervisor_start(t.app(), build_start_options(t.app()));
    ASSERT_FALSE(started.has_value());
    EXPECT_TRUE(started.error().starts_with("sidecar missing: " + (t.root() / "bin" / "node").string())) << started.error();
    EXPECT_FALSE(t.state().is_running());
    EXPECT_TRUE(t.events.payloads("server-status").empty());
}

TEST(SupervisorSidecar, SpawnFailureIsReported) {
    TestApp t(TestApp::Options{.with_node = false});
    t.create_state();
    // Exists but cannot run.
    write_file(t.root() / "bin" / ("node" + std::string(EXECUTABLE_SUFFIX)), "not a program");
    const auto started = supervisor_start(t.app(), build_start_options(t.app()));
    ASSERT_FALSE(started.has_value());
    EXPECT_TRUE(started.error().starts_with("could not start the server: ")) << started.error();
    EXPECT_FALSE(t.state().is_running());
}

TEST_F(SupervisorTest, ExitsAreReportedWithTheirMessages) {
    struct Case {
        std::string fixture;
        std::string message;
        std::string level;
    };
    const std::string port = std::to_string(t.port());
    const Case cases[] = {
        {"{exitAtOnce: 0}", "Server stopped.", "info"},
        {"{exitAtOnce: 3}", "Port " + port + " is already in use \u2014 is another copy running?", "error"},
        {"{exitAtOnce: 1}", "Server exited unexpectedly (code 1).", "error"},
        {"{exitAtOnce: 255}", "Server exited unexpectedly (code 255).", "error"},
        // Only a signal leaves no exit code; on Windows a process that ends
        // itself this way has one.
        {"{stdout: 'x\\n', killSelf: true}", std::string(SELF_KILLED_MESSAGE), "error"},
    };
    for (const auto& c : cases) {
        t.events.clear();
        t.use_fixture(c.fixture);
        ASSERT_TRUE(start().has_value());
        ASSERT_TRUE(t.events.wait_for_log_text("[Server] " + c.message)) << c.fixture;
        ASSERT_TRUE(t.events.wait_for_status(false));
        EXPECT_FALSE(t.state().is_running());
        EXPECT_EQ(t.state().last_exit(), c.message);
        const auto logs = t.events.payloads("server-log");
        const Json& entry = logs.back();
        EXPECT_EQ(entry["tag"], "Server");
        EXPECT_EQ(entry["level"], c.level) << c.fixture;
        const auto last_status = t.events.payloads("server-status").back();
        EXPECT_EQ(last_status["last_exit"], c.message);
    }
    // A new start clears the last exit.
    t.use_fixture("{}");
    ASSERT_TRUE(start().has_value());
    EXPECT_EQ(server_status(t.app()).last_exit, std::nullopt);
}

TEST_F(SupervisorTest, OutputBecomesClassifiedLogEntries) {
    // a CRLF, b LF, an empty line and blanks: two entries. Invalid UTF-8 is
    // replaced and the watcher goes on; stderr is always an error.
    t.use_fixture(
        "{stdout: 'a\\r\\nb\\n\\n   \\n[Render] job failed\\n', stdoutBase64: Buffer.from('bad \\xff end\\n', 'latin1').toString('base64'), "
        "stderr: 'plain words on stderr\\n', exitAfterOutput: 0}");
    ASSERT_TRUE(start().has_value());
    ASSERT_TRUE(t.events.wait_for_log_text("[Server] Server stopped."));
    std::vector<std::pair<std::string, std::string>> seen;
    for (const auto& entry : log_snapshot(t.app())) seen.emplace_back(entry.text, entry.level);
    const std::vector<std::pair<std::string, std::string>> expected_stdout = {
        {"a", "info"}, {"b", "info"}, {"[Render] job failed", "warn"}, {"bad \xEF\xBF\xBD end", "info"}};
    std::vector<std::pair<std::string, std::string>> stdout_seen;
    for (const auto& e : seen) {
        if (e.first != "plain words on stderr" && e.first != "[Server] Server stopped.") stdout_seen.push_back(e);
    }
    EXPECT_EQ(stdout_seen, expected_stdout);
    EXPECT_NE(std::find(seen.begin(), seen.end(), std::pair<std::string, std::string>{"plain words on stderr", "error"}),
              seen.end());
    EXPECT_EQ(seen.back(), (std::pair<std::string, std::string>{"[Server] Server stopped.", "info"}));
}

TEST_F(SupervisorTest, APieceOfALineFromAQuietRunningServerIsShown) {
    // The watcher sleeps without a time limit while the server is quiet; a
    // piece without its line end (a prompt) must still show up on its own.
    t.use_fixture("{stdout: 'prompt>', noListen: true}");
    ASSERT_TRUE(start().has_value());
    ASSERT_TRUE(t.events.wait_for_log_text("prompt>"));
    EXPECT_TRUE(t.app().state().is_running());
}

TEST_F(SupervisorTest, AFloodKeepsEveryLineInOrderAndTheNewestThousand) {
    t.use_fixture("{floodLines: 20000, exitAfterOutput: 0}");
    ASSERT_TRUE(start().has_value());
    ASSERT_TRUE(t.events.wait_for_log_text("[Server] Server stopped.", 60s));
    std::vector<Json> logs;
    for (const auto& entry : t.events.payloads("server-log")) {
        if (entry["text"].get<std::string>().starts_with("line ")) logs.push_back(entry);
    }
    ASSERT_EQ(logs.size(), 20000u) << "every line, none split or merged";
    for (int i = 0; i < 20000; ++i) ASSERT_EQ(logs[static_cast<std::size_t>(i)]["text"], "line " + std::to_string(i + 1));
    const auto kept = log_snapshot(t.app());
    ASSERT_EQ(kept.size(), 1000u);
    EXPECT_EQ(kept.front().text, "line 19002");
    EXPECT_EQ(kept.back().text, "[Server] Server stopped.");
}

TEST_F(SupervisorTest, GracefulStopEndsAsSoonAsTheExitIsHandled) {
    const fs::path shutdowns = t.root() / "shutdowns.log";
    t.use_fixture("{shutdownFile: " + Json(shutdowns.string()).dump() + "}");
    ASSERT_TRUE(start().has_value());
    ASSERT_TRUE(t.wait_until_healthy());
    t.events.clear();
    supervisor_stop(t.app());
    EXPECT_FALSE(t.state().is_running());
    EXPECT_EQ(read_file(shutdowns), "{\"secretMatched\":true}\n");
    EXPECT_EQ(t.state().last_exit(), "Server stopped.");
    // The watcher's status and the stop's own: both say stopped.
    ASSERT_TRUE(t.events.wait_for_count("server-status", 2));
    const auto statuses = t.events.payloads("server-status");
    for (const auto& s : statuses) EXPECT_EQ(s["running"], false);
    EXPECT_EQ(count_processes_with(t.resources().string()), 0);
}

TEST_F(SupervisorTest, AServerIgnoringTheShutdownIsKilled) {
    t.use_fixture("{ignoreShutdown: true}");
    ASSERT_TRUE(start().has_value());
    ASSERT_TRUE(t.wait_until_healthy());
    supervisor_stop(t.app());
    EXPECT_FALSE(t.state().is_running());
    ASSERT_TRUE(t.events.wait_for_log_text("[Server] Server was terminated."));
    EXPECT_EQ(t.state().last_exit(), "Server was terminated.");
    EXPECT_EQ(count_processes_with(t.resources().string()), 0);
}

// The real client, with something done right after the shutdown request
// has been answered: the moment at which another thread's restart could end
// the stopped child and start the next one, made to happen every time.
class AfterShutdownClient final : public HttpClient {
public:
    std::function<void()> after_shutdown;
    std::expected<HttpResponse, std::string> send(const HttpRequest& request) override {
        auto response = m_real.send(request);
        if (request.path == "/internal/shutdown" && after_shutdown) std::exchange(after_shutdown, nullptr)();
        return response;
    }

private:
    PlatformHttpClient m_real;
};

TEST(SupervisorStop, TheKillAfterTheWaitEndsOnlyTheChildThatWasStopped) {
    AfterShutdownClient client;
    TestApp::Options options;
    options.http = &client;
    TestApp t(options);
    t.create_state();
    t.use_fixture("{ignoreShutdown: true}");
    ASSERT_TRUE(supervisor_start(t.app(), build_start_options(t.app())).has_value());
    ASSERT_TRUE(t.wait_until_healthy());
    const int stopped_pid = static_cast<int>(t.state().current_child()->pid);
    client.after_shutdown = [&] {
        supervisor_kill(t.state());
        ASSERT_TRUE(supervisor_start(t.app(), build_start_options(t.app())).has_value());
    };
    // Waits its whole bound (a server runs all along), then kills.
    supervisor_stop(t.app());
    ASSERT_TRUE(t.state().is_running()) << "the server started meanwhile was killed";
    EXPECT_NE(static_cast<int>(t.state().current_child()->pid), stopped_pid);
    EXPECT_TRUE(t.wait_until_healthy());
    EXPECT_EQ(count_processes_with(t.resources().string()), 1);
}

TEST_F(SupervisorTest, StopWhileStoppedSendsNothing) {
    supervisor_stop(t.app());
    EXPECT_TRUE(t.events.events().empty());
}

TEST_F(SupervisorTest, StopOfAServerThatDoesNotListenStillEnds) {
    t.use_fixture("{noListen: true}");
    ASSERT_TRUE(start().has_value());
    supervisor_stop(t.app());  // refused connection, then the polls and the kill
    EXPECT_FALSE(t.state().is_running());
    ASSERT_TRUE(t.events.wait_for_log_text("[Server] Server was terminated."));
}

TEST_F(SupervisorTest, RestartUsesTheSettingsSavedJustBefore) {
    const fs::path dump = t.root() / "dump.json";
    t.use_fixture("{dumpFile: " + Json(dump.string()).dump() + "}");
    ASSERT_TRUE(start().has_value());
    ASSERT_TRUE(t.wait_until_healthy());
    const Json first = dump_of(dump);
    t.state().replace_settings({"/new/browser", true});
    ASSERT_TRUE(supervisor_restart(t.app()).has_value());
    ASSERT_TRUE(t.wait_until_healthy());
    const Json second = dump_of(dump);
    EXPECT_NE(first["env"].value("KVX_BROWSER_PATH", ""), "/new/browser");
    EXPECT_EQ(second["env"]["KVX_BROWSER_PATH"], "/new/browser");
    EXPECT_NE(second["env"]["KVX_INTERNAL_SECRET"], first["env"]["KVX_INTERNAL_SECRET"]) << "a new secret per start";
    EXPECT_EQ(count_processes_with(t.resources().string()), 1);
}

TEST_F(SupervisorTest, RestartWhileStoppedJustStartsAndReportsStartErrors) {
    ASSERT_TRUE(supervisor_restart(t.app()).has_value());
    EXPECT_TRUE(t.state().is_running());
    ASSERT_TRUE(t.wait_until_healthy());
    t.remove_server_script();
    const auto restarted = supervisor_restart(t.app());
    ASSERT_FALSE(restarted.has_value());
    EXPECT_TRUE(restarted.error().starts_with("Server bundle not found at ")) << restarted.error();
    EXPECT_FALSE(t.state().is_running());
}

TEST_F(SupervisorTest, KillEndsTheChildAndTheWatcherStillReportsIt) {
    ASSERT_TRUE(start().has_value());
    ASSERT_TRUE(t.wait_until_healthy());
    t.events.clear();
    supervisor_kill(t.state());
    EXPECT_FALSE(t.state().is_running());
    ASSERT_TRUE(t.events.wait_for_log_text("[Server] Server was terminated."));
    EXPECT_EQ(t.state().last_exit(), "Server was terminated.");
    supervisor_kill(t.state());  // idle: nothing happens
    EXPECT_EQ(count_processes_with(t.resources().string()), 0);
}

TEST_F(SupervisorTest, HealthRelaysAnyJsonBodyAndNullOtherwise) {
    struct Case {
        std::string fixture;
        Json expected;
    };
    const Case cases[] = {
        {"{healthBody: '{\"b\":1,\"a\":[true,null]}'}", Json::parse(R"({"b":1,"a":[true,null]})")},
        {"{healthStatus: 500, healthBody: '{\"error\":\"broken\"}'}", Json::parse(R"({"error":"broken"})")},
        {"{healthBody: '<html>not json</html>'}", nullptr},
        {"{healthBody: '42'}", 42},
    };
    for (const auto& c : cases) {
        t.use_fixture(c.fixture);
        ASSERT_TRUE(start().has_value());
        ASSERT_TRUE(t.events.wait_for_log_text("[Server] listening on http://127.0.0.1:" + std::to_string(t.port())));
        const Json health = check_health(t.app());
        EXPECT_EQ(health.dump(), c.expected.dump()) << c.fixture;
        supervisor_stop(t.app());
        t.events.clear();
    }
    EXPECT_TRUE(check_health(t.app()).is_null()) << "nothing listens";
}

}
}
