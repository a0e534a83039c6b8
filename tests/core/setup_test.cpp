#include "early_start.h"
#include "server_log.h"
#include "launch_actions.h"
#include "setup.h"
#include "supervisor.h"
#include "test_support.h"
#include "tray_actions.h"

#include <gtest/gtest.h>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tessaro {
namespace {

using namespace test;

TEST(InternalSecret, Is48LowercaseHexDigitsAndNewEachTime) {
    PlatformSecureRandom random;
    std::set<std::string> seen;
    for (int i = 0; i < 20; ++i) {
        const auto secret = make_internal_secret(random);
        ASSERT_TRUE(secret.has_value());
        EXPECT_TRUE(std::regex_match(*secret, std::regex("[0-9a-f]{48}"))) << *secret;
        seen.insert(*secret);
    }
    EXPECT_EQ(seen.size(), 20u);
    FailingRandom failing;
    EXPECT_FALSE(make_internal_secret(failing).has_value());
}

TEST(Setup, RunsItsStepsInOrderAndStartsTheServerWhenAsked) {
    TestApp t;
    std::vector<std::string> order;
    SetupHooks hooks;
    hooks.build_tray = [&]() -> std::expected<void, std::string> {
        order.push_back("tray");
        EXPECT_TRUE(fs::exists(t.data_dir())) << "data folder first";
        EXPECT_FALSE(t.state().is_running()) << "the tray exists before the server starts";
        return {};
    };
    hooks.attach_close_handler = [&] { order.push_back("close handler"); };
    hooks.register_url_scheme = [&]() -> std::expected<void, std::string> {
        order.push_back("scheme");
        EXPECT_TRUE(t.state().is_running());
        return {};
    };
    hooks.subscribe_opened_urls = [&] { order.push_back("subscribe"); };
    hooks.launch_urls = {"tessaro://start"};
    t.setup(std::move(hooks));
    EXPECT_EQ(order, (std::vector<std::string>{"tray", "close handler", "scheme", "subscribe"}));
    EXPECT_TRUE(fs::exists(t.documents() / "Tessaro" / "READ ME FIRST.txt"));
    ASSERT_TRUE(t.wait_until_healthy());
    // Autostart ran first, so the address only found it running.
    const auto logs = log_snapshot(t.app());
    ASSERT_FALSE(logs.empty());
    EXPECT_EQ(logs.front().text, "Launch requested from the Figma plugin \u2014 already running.");
    EXPECT_EQ(logs.front().level, "info");
    EXPECT_EQ(count_processes_with(t.resources().string()), 1);
}

TEST(Setup, AutostartOffLetsTheAddressStartTheServer) {
    TestApp t;
    write_file(t.data_dir() / "settings.json", R"({"autostartServer": false})");
    SetupHooks hooks;
    hooks.launch_urls = {"tessaro://show", "tessaro://START/"};
    t.setup(std::move(hooks));
    EXPECT_EQ(t.shell.shows(), 1);
    EXPECT_TRUE(t.state().is_running());
    EXPECT_EQ(log_snapshot(t.app()).front().text, "Started by the Figma plugin.");
}

TEST(Setup, AFailedAutostartIsLoggedOnceAndStartUpGoesOn) {
    TestApp t;
    t.remove_server_script();
    bool scheme_registered = false;
    SetupHooks hooks;
    hooks.register_url_scheme = [&]() -> std::expected<void, std::string> {
        scheme_registered = true;
        return std::unexpected("no desktop database");
    };
    // The shell's error stream, where it has its own way to reach one.
    std::vector<std::string> error_lines;
    hooks.write_error_line = [&](std::string_view line) { error_lines.emplace_back(line); };
    t.setup(std::move(hooks));
    EXPECT_TRUE(scheme_registered);
    EXPECT_EQ(error_lines, std::vector<std::string>{"[DeepLink] could not register tessaro://: no desktop database"});
    const auto logs = log_snapshot(t.app());
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].level, "error");
    EXPECT_EQ(logs[0].tag, "Server");
    EXPECT_TRUE(logs[0].text.starts_with("[Server] Server bundle not found at ")) << logs[0].text;
}

TEST(Setup, TrayFailureIsFatalAndNoServerIsStarted) {
    TestApp t;
    SetupHooks hooks;
    hooks.build_tray = []() -> std::expected<void, std::string> { return std::unexpected("no tray"); };
    const auto result = run_setup(t.app(), hooks);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "no tray");
    EXPECT_FALSE(t.state().is_running());
}

TEST(LaunchRequests, StartFailureAndUnknownActionsAreLoggedAsTheyShould) {
    TestApp t;
    t.create_state();
    t.remove_server_script();
    handle_second_instance(t.app(), {"/usr/bin/tessaro", "--flag", "tessaro://start?x", "tessaro://launch"});
    const auto logs = log_snapshot(t.app());
    ASSERT_EQ(logs.size(), 1u) << "the query form does nothing; the launch fails once";
    EXPECT_EQ(logs[0].level, "info");
    EXPECT_TRUE(logs[0].text.starts_with("Figma plugin asked to start the server, but: Server bundle not found at "));
    EXPECT_EQ(t.shell.shows(), 0);

    handle_second_instance(t.app(), {"/usr/bin/tessaro", "TESSARO://start"});
    EXPECT_EQ(t.shell.shows(), 1) << "no address: the window is shown";
}

TEST(TrayActions, QuitStopsTheServerThenExitsWithZero) {
    TestApp t;
    const fs::path shutdowns = t.root() / "shutdowns.log";
    t.use_fixture("{shutdownFile: " + Json(shutdowns.string()).dump() + "}");
    t.setup();
    ASSERT_TRUE(t.wait_until_healthy());
    handle_tray_menu(t.app(), "bogus");
    handle_tray_menu(t.app(), "Quit");  // ids are compared exactly
    handle_tray_menu(t.app(), "quit");
    ASSERT_TRUE(t.shell.wait_for_exit());
    EXPECT_EQ(t.shell.exit_code(), 0);
    EXPECT_FALSE(t.state().is_running());
    EXPECT_EQ(read_file(shutdowns), "{\"secretMatched\":true}\n");
}

TEST(TrayActions, RestartAndShowAndClose) {
    TestApp t;
    t.setup();
    ASSERT_TRUE(t.wait_until_healthy());
    t.events.clear();
    handle_tray_menu(t.app(), "restart");
    // stopped (watcher), stopped (stop), running (start)
    ASSERT_TRUE(t.events.wait_for_count("server-status", 3));
    ASSERT_TRUE(t.wait_until_healthy());
    EXPECT_EQ(count_processes_with(t.resources().string()), 1);

    handle_tray_menu(t.app(), "show");
    EXPECT_EQ(t.shell.shows(), 1);
    handle_window_close(t.app());
    EXPECT_EQ(t.shell.hides(), 1);
    const auto hidden = t.events.payloads("hidden-to-tray");
    ASSERT_EQ(hidden.size(), 1u);
    EXPECT_TRUE(hidden[0].is_null());
    EXPECT_TRUE(t.state().is_running()) << "closing the window keeps the server";
}

TEST(FinalExit, KillsTheServer) {
    TestApp t;
    t.setup();
    ASSERT_TRUE(t.wait_until_healthy());
    on_final_exit(t.app());
    EXPECT_FALSE(t.state().is_running());
    ASSERT_TRUE(t.events.wait_for_log_text("[Server] Server was terminated."));
    EXPECT_EQ(count_processes_with(t.resources().string()), 0);
}

// A server spawned before the state exists, then taken over by the set-up step.
class EarlyStartTest : public ::testing::Test {
protected:
    TestApp t;
    EarlyStart begin() { return begin_early_start(t.app().config(), t.folders, t.processes, t.random); }
    std::expected<void, std::string> setup(EarlyStart& early, std::vector<std::string> launch_urls = {}) {
        SetupHooks hooks;
        hooks.launch_urls = std::move(launch_urls);
        hooks.build_tray = [&]() -> std::expected<void, std::string> {
            // Adopted in the automatic start's place, not before.
            EXPECT_FALSE(t.state().is_running());
            EXPECT_TRUE(t.events.payloads("server-status").empty());
            return {};
        };
        return run_setup(t.app(), hooks, &early);
    }
};

TEST_F(EarlyStartTest, TheAdoptedServerIsRecordedAndItsEarlyOutputKeepsItsOrder) {
    // Written and ended before the set-up step runs: the pipes keep it all,
    // and it comes after what the set-up step itself logs, as it would from
    // a server started there.
    t.use_fixture("{stdout: 'first\\nsecond\\n', stderr: 'third on stderr\\n', exitAfterOutput: 0}");
    EarlyStart early = begin();
    EXPECT_TRUE(fs::is_directory(t.data_dir())) << "the data folder is made before the spawn";
    ASSERT_TRUE(early.server && early.server->has_value()) << (early.server ? early.server->error() : "not started");
    ASSERT_TRUE(wait_until([&] { return count_processes_with(t.resources().string()) == 0; }));
    EXPECT_TRUE(t.events.events().empty()) << "nothing is told before the set-up step";

    ASSERT_TRUE(setup(early, {"tessaro://start"}).has_value());
    EXPECT_FALSE(early.server) << "taken over";
    ASSERT_TRUE(t.events.wait_for_log_text("[Server] Server stopped."));
    // The exit's status follows its log entry.
    ASSERT_TRUE(t.events.wait_for_count("server-status", 2));
    std::vector<std::string> texts;
    for (const auto& entry : log_snapshot(t.app())) {
        if (entry.text != "third on stderr") texts.push_back(entry.text);
    }
    EXPECT_EQ(texts, (std::vector<std::string>{"Launch requested from the Figma plugin \u2014 already running.", "first",
                                               "second", "[Server] Server stopped."}));
    const auto statuses = t.events.payloads("server-status");
    ASSERT_EQ(statuses.size(), 2u);
    EXPECT_EQ(statuses[0]["running"], true);
    EXPECT_EQ(statuses[1]["running"], false);
    EXPECT_EQ(t.state().last_exit(), "Server stopped.");
}

TEST_F(EarlyStartTest, TheAdoptedServerGetsTheStartsEnvironmentAndIsTheOneStopped) {
    const fs::path dump = t.root() / "dump.json";
    const fs::path shutdowns = t.root() / "shutdowns.log";
    t.use_fixture("{dumpFile: " + Json(dump.string()).dump() + ", shutdownFile: " + Json(shutdowns.string()).dump() + "}");
    fs::create_directories(t.data_dir());
    write_file(t.data_dir() / "settings.json", R"({"browserPath": " /opt/b ", "autostartServer": true})");
    EarlyStart early = begin();
    ASSERT_TRUE(early.server && early.server->has_value());
    ASSERT_TRUE(setup(early).has_value());
    ASSERT_TRUE(t.wait_until_healthy());
    EXPECT_EQ(t.state().settings().browserPath, " /opt/b ") << "the settings read early are the state's";

    const Json env = Json::parse(read_file(dump))["env"];
    EXPECT_EQ(env["KVX_DATA_DIR"], t.data_dir().string());
    EXPECT_EQ(env["KVX_BROWSER_PATH"], " /opt/b ");
    EXPECT_EQ(env["KVX_PORT"], std::to_string(t.port()));
    const std::optional<AppState::ChildRecord> child = t.state().current_child();
    ASSERT_TRUE(child);
    EXPECT_EQ(env["KVX_INTERNAL_SECRET"], child->secret) << "the stop sends the secret the server got";
    supervisor_stop(t.app());
    EXPECT_EQ(read_file(shutdowns), "{\"secretMatched\":true}\n");
    EXPECT_EQ(count_processes_with(t.resources().string()), 0);
}

TEST_F(EarlyStartTest, AFailedEarlySpawnIsLoggedAsTheStartsError) {
    t.remove_server_script();
    EarlyStart early = begin();
    ASSERT_TRUE(early.server && !early.server->has_value());
    ASSERT_TRUE(setup(early).has_value());
    const auto logs = log_snapshot(t.app());
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].level, "error");
    EXPECT_EQ(logs[0].text, "[Server] Server bundle not found at " +
                                (t.fallback_root() / "resources" / "server" / "server.cjs").string() + ". Reinstall the app.");
    EXPECT_FALSE(t.state().is_running());
    EXPECT_TRUE(t.events.payloads("server-status").empty());
}

TEST_F(EarlyStartTest, AutostartOffSpawnsNothing) {
    fs::create_directories(t.data_dir());
    write_file(t.data_dir() / "settings.json", R"({"autostartServer": false})");
    EarlyStart early = begin();
    EXPECT_FALSE(early.server);
    EXPECT_FALSE(early.inputs.settings.autostartServer);
    ASSERT_TRUE(setup(early).has_value());
    EXPECT_FALSE(t.state().is_running());
    EXPECT_EQ(count_processes_with(t.resources().string()), 0);
}

TEST_F(EarlyStartTest, AServerNeverAdoptedEndsWithItsRecord) {
    t.use_fixture("{}");
    {
        EarlyStart early = begin();
        ASSERT_TRUE(early.server && early.server->has_value());
        ASSERT_TRUE(wait_until([&] { return count_processes_with(t.resources().string()) == 1; }));
    }
    EXPECT_EQ(count_processes_with(t.resources().string()), 0);

    // A set-up step that fails before the automatic start leaves it to the caller.
    EarlyStart early = begin();
    SetupHooks hooks;
    hooks.build_tray = []() -> std::expected<void, std::string> { return std::unexpected("no tray"); };
    ASSERT_FALSE(run_setup(t.app(), hooks, &early).has_value());
    EXPECT_FALSE(t.state().is_running());
    ASSERT_TRUE(early.server && early.server->has_value());
    early.discard();
    EXPECT_EQ(count_processes_with(t.resources().string()), 0);
}

TEST_F(EarlyStartTest, AnAdoptionAfterTheExitBegunEndsTheServer) {
    t.create_state();
    t.state().begin_exit();
    EarlyStart early = begin();
    ASSERT_TRUE(early.server && early.server->has_value());
    const auto adopted = supervisor_adopt(t.app(), std::move(*early.server));
    ASSERT_FALSE(adopted.has_value());
    EXPECT_EQ(adopted.error(), EXITING_TEXT);
    EXPECT_EQ(count_processes_with(t.resources().string()), 0);
    EXPECT_FALSE(t.state().is_running());
}

}
}
