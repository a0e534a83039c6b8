#include "bridge_protocol.h"
#include "command_surface.h"
#include "info_report.h"
#include "server_log.h"
#include "supervisor.h"
#include "test_support.h"

#include <future>
#include <gtest/gtest.h>

namespace tessaro {
namespace {

using namespace test;

class CommandSurfaceTest : public ::testing::Test {
protected:
    TestApp t;
    void SetUp() override { t.create_state(); }

    // Waits for the one answer (sync commands answer before dispatch returns).
    CommandOutcome call(std::string_view name, const Json& args = Json::object()) {
        std::promise<CommandOutcome> answer;
        auto future = answer.get_future();
        int answers = 0;
        CommandSurface(t.app()).dispatch(name, args, [&](CommandOutcome outcome) {
            ++answers;
            answer.set_value(std::move(outcome));
        });
        EXPECT_EQ(future.wait_for(20s), std::future_status::ready) << name;
        CommandOutcome outcome = future.get();
        EXPECT_EQ(answers, 1);
        return outcome;
    }
};

TEST_F(CommandSurfaceTest, ArgumentErrorsAreRejectedBeforeAnyBodyRuns) {
    struct Case {
        std::string command;
        Json args;
        std::string rejection;
    };
    const Case cases[] = {
        {"save_settings", Json::object(), "invalid args `settings` for command `save_settings`: missing required key settings"},
        {"save_settings", Json::parse(R"({"settings": {"autostartServer": "false"}})"),
         "invalid args `settings` for command `save_settings`: autostartServer must be true or false"},
        {"save_settings", Json::parse(R"({"settings": [1]})"),
         "invalid args `settings` for command `save_settings`: settings must be a JSON object"},
        {"open_path", Json::object(), "invalid args `path` for command `open_path`: missing required key path"},
        {"open_path", Json::parse(R"({"path": 7})"), "invalid args `path` for command `open_path`: expected a string, got number"},
        {"open_url", Json::parse(R"({"url": null})"), "invalid args `url` for command `open_url`: expected a string, got null"},
        {"open_url", nullptr, "invalid args `url` for command `open_url`: arguments must be an object"},
    };
    for (const auto& c : cases) {
        const CommandOutcome outcome = call(c.command, c.args);
        EXPECT_FALSE(outcome.ok) << c.command;
        EXPECT_EQ(outcome.value, c.rejection);
    }
    EXPECT_EQ(t.state().settings(), Settings{});
    EXPECT_FALSE(fs::exists(t.data_dir() / "settings.json"));
    EXPECT_TRUE(t.opener.opened.empty());
}

TEST_F(CommandSurfaceTest, UnknownCommandsAreRefused) {
    EXPECT_FALSE(CommandSurface::is_command("plugin:shell|execute"));
    EXPECT_TRUE(CommandSurface::is_command("get_info"));
    const auto outcome = call("kill_everything");
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.value, "unknown command: kill_everything");
}

TEST_F(CommandSurfaceTest, OpenUrlAcceptsOnlyHttpsAddresses) {
    struct Case {
        std::string url;
        bool accepted;
    };
    const Case cases[] = {
        {"https://vormant.com/tessaro/docs", true}, {"https://", true},
        {"HTTPS://vormant.com", false},             {"http://vormant.com", false},
        {" https://vormant.com", false},            {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},             {"https:/", false},
        {"", false},
    };
    for (const auto& c : cases) {
        t.opener.opened.clear();
        const auto outcome = call("open_url", Json{{"url", c.url}});
        EXPECT_EQ(outcome.ok, c.accepted) << c.url;
        if (c.accepted) {
            EXPECT_EQ(t.opener.opened, std::vector<std::string>{c.url});
        } else {
            EXPECT_EQ(outcome.value, "refused");
            EXPECT_TRUE(t.opener.opened.empty());
        }
    }
    t.opener.refuse_with = "no browser";
    EXPECT_EQ(call("open_url", Json{{"url", "https://x"}}).value, "no browser");
}

TEST_F(CommandSurfaceTest, OpenPathChecksThePathExists) {
    const auto missing = call("open_path", Json{{"path", (t.root() / "nope").string()}});
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.value, "No such file or directory (os error 2)");
    EXPECT_TRUE(t.opener.opened.empty());

    const auto folder = call("open_path", Json{{"path", t.root().string()}});
    EXPECT_TRUE(folder.ok);
    EXPECT_EQ(folder.value, nullptr);
    EXPECT_EQ(t.opener.opened, std::vector<std::string>{t.root().string()});

    t.opener.refuse_with = "Operation not supported";
    EXPECT_EQ(call("open_path", Json{{"path", t.root().string()}}).value, "Operation not supported");
}

// The page opens folders only: a file, a program or a link to one is refused
// with a clear error and handed to no handler; a link to a folder is a folder.
TEST_F(CommandSurfaceTest, OpenPathOpensFoldersOnly) {
    const fs::path folder = t.root() / "a folder";
    fs::create_directories(folder);
    const fs::path document = t.root() / "notes.txt";
    write_file(document, "text");
    const fs::path program = t.root() / "run-me.sh";
    write_file(program, "#!/bin/sh\ntouch pwned\n");
    fs::permissions(program, fs::perms::owner_all);
    std::error_code ec;
    fs::create_symlink(program, t.root() / "link to a program", ec);
    const bool links = !ec;
    fs::create_directory_symlink(folder, t.root() / "link to a folder", ec);

    struct Case {
        fs::path path;
        bool opens;
    };
    std::vector<Case> cases = {{folder, true}, {document, false}, {program, false}};
    if (links) {
        cases.push_back({t.root() / "link to a program", false});
        cases.push_back({t.root() / "link to a folder", true});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.string());
        t.opener.opened.clear();
        const auto outcome = call("open_path", Json{{"path", c.path.string()}});
        EXPECT_EQ(outcome.ok, c.opens);
        if (c.opens) {
            EXPECT_EQ(t.opener.opened, std::vector<std::string>{c.path.string()});
        } else {
            EXPECT_EQ(outcome.value, "only folders can be opened: " + c.path.string());
            EXPECT_TRUE(t.opener.opened.empty());
        }
    }
}

TEST_F(CommandSurfaceTest, OpenPathRefusesATextWithANulInsteadOfCheckingWhatPrecedesIt) {
    // The system would see only the existing folder before the NUL.
    const auto refused = call("open_path", Json{{"path", t.root().string() + std::string(1, '\0') + "/elsewhere"}});
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.value, "Invalid argument (os error 22)");
    EXPECT_TRUE(t.opener.opened.empty());
}

TEST_F(CommandSurfaceTest, SaveSettingsStoresAndAnswersTheRecord) {
    const auto saved = call("save_settings", Json::parse(R"({"settings": {"browserPath": "/b", "extra": 1}})"));
    ASSERT_TRUE(saved.ok);
    EXPECT_EQ(saved.value.dump(), R"({"browserPath":"/b","autostartServer":true})");
    EXPECT_EQ(t.state().settings(), (Settings{"/b", true}));
    EXPECT_EQ(read_file(t.data_dir() / "settings.json"), settings_file_text({"/b", true}));

    // When the file cannot be written the call fails with the reason and
    // nothing changes: neither the file nor the values in force.
    fs::remove(t.data_dir() / "settings.json");
    fs::create_directory(t.data_dir() / "settings.json");
    const auto unwritable = call("save_settings", Json::parse(R"({"settings": {"autostartServer": false}})"));
    EXPECT_FALSE(unwritable.ok);
    ASSERT_TRUE(unwritable.value.is_string());
    EXPECT_TRUE(unwritable.value.get<std::string>().starts_with("could not save the settings: "))
        << unwritable.value.dump();
    EXPECT_EQ(t.state().settings(), (Settings{"/b", true}));
    EXPECT_EQ(call("get_info").value["settings"].dump(), R"({"browserPath":"/b","autostartServer":true})");
    EXPECT_TRUE(fs::is_directory(t.data_dir() / "settings.json"));
}

// A browser path with a control character would reach the server's
// environment as it is (a NUL ends the variable early): it is refused with
// the reason, and neither memory nor the file changes.
TEST_F(CommandSurfaceTest, SaveSettingsRefusesABrowserPathWithAControlCharacter) {
    ASSERT_TRUE(call("save_settings", Json::parse(R"({"settings": {"browserPath": "/b"}})")).ok);
    for (const char* path : {R"(/opt/chrome\u0000KVX_PORT=1)", R"(/opt/chrome\n)", R"(/opt/\u001b[31mchrome)"}) {
        SCOPED_TRACE(path);
        const auto saved = call("save_settings", Json::parse(std::string(R"({"settings": {"browserPath": ")") + path +
                                                             R"(", "autostartServer": false}})"));
        EXPECT_FALSE(saved.ok);
        EXPECT_EQ(saved.value, "invalid args `settings` for command `save_settings`: "
                               "browserPath must not contain control characters");
        EXPECT_EQ(t.state().settings(), (Settings{"/b", true}));
        EXPECT_EQ(read_file(t.data_dir() / "settings.json"), settings_file_text({"/b", true}));
    }
}

TEST_F(CommandSurfaceTest, InfoReportDescribesTheProgram) {
    const Json info = call("get_info").value;
    std::vector<std::string> keys;
    for (const auto& item : info.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"version", "port", "server", "settings", "pluginDir", "manifestPath",
                                              "extensionDir", "userRoot", "dataDir"}));
    EXPECT_EQ(info["version"], "1.0.0");
    EXPECT_EQ(info["port"], t.port());
    EXPECT_EQ(info["server"].dump(), Json({{"running", false}, {"port", t.port()}, {"last_exit", nullptr}}).dump());
    EXPECT_EQ(info["settings"].dump(), R"({"browserPath":null,"autostartServer":true})");
    const fs::path root = t.documents() / "Tessaro";
    EXPECT_EQ(info["userRoot"], root.string());
    EXPECT_EQ(info["pluginDir"], (root / "Figma plugin").string());
    EXPECT_EQ(info["manifestPath"], (root / "Figma plugin" / "manifest.json").string());
    EXPECT_EQ(info["extensionDir"], (root / "Chrome extension").string());
    EXPECT_EQ(info["dataDir"], t.data_dir().string());
}

TEST(InfoReportFolders, FallBackWhenKnownFoldersAreMissing) {
    TestApp without_documents(TestApp::Options{.with_documents = false});
    without_documents.create_state();
    const Json a = build_info_report(without_documents.app());
    EXPECT_EQ(a["userRoot"], (without_documents.root() / "data-home" / "com.vormant.tessaro" / "Tessaro").string());

    TestApp without_any(TestApp::Options{.with_documents = false, .with_data_dir = false});
    without_any.create_state();
    EXPECT_EQ(build_info_report(without_any.app())["userRoot"], "Tessaro");
}

TEST_F(CommandSurfaceTest, LogsCanBeReadAndCleared) {
    for (int i = 1; i <= 1005; ++i) append_log(t.app(), program_log_entry("info", "entry " + std::to_string(i)));
    const auto logs = call("get_logs").value;
    ASSERT_EQ(logs.size(), 1000u);
    EXPECT_EQ(logs.front()["text"], "entry 6");
    EXPECT_EQ(logs.back()["text"], "entry 1005");
    t.events.clear();
    EXPECT_EQ(call("clear_logs").value, nullptr);
    EXPECT_TRUE(t.events.events().empty()) << "clearing sends no event";
    EXPECT_EQ(call("get_logs").value, Json::array());
}

TEST_F(CommandSurfaceTest, ServerCommandsDriveTheSupervisor) {
    EXPECT_EQ(call("get_health").value, nullptr) << "stopped: null, never a rejection";
    EXPECT_EQ(call("stop_server").value, nullptr);

    ASSERT_TRUE(call("start_server").ok);
    ASSERT_TRUE(call("start_server").ok) << "already running";
    ASSERT_TRUE(t.wait_until_healthy());
    EXPECT_EQ(call("get_health").value.dump(), R"({"ok":true,"fixture":true})");
    EXPECT_EQ(count_processes_with(t.resources().string()), 1);

    ASSERT_TRUE(call("restart_server").ok);
    ASSERT_TRUE(t.wait_until_healthy());
    EXPECT_EQ(count_processes_with(t.resources().string()), 1);

    ASSERT_TRUE(call("stop_server").ok);
    EXPECT_FALSE(t.state().is_running());

    t.remove_server_script();
    const auto failed = call("start_server");
    EXPECT_FALSE(failed.ok);
    EXPECT_TRUE(failed.value.get<std::string>().starts_with("Server bundle not found at "));
    const auto restart_failed = call("restart_server");
    EXPECT_FALSE(restart_failed.ok);
    EXPECT_EQ(restart_failed.value, failed.value);
}

// The page's calls as the text that crosses the web view, both ways.
TEST_F(CommandSurfaceTest, PageCallsTravelAsTextAndLogEntriesKeepTheirNumbers) {
    CommandSurface surface(t.app());
    const auto page_call = [&](std::string_view text) {
        std::promise<std::string> answer;
        auto future = answer.get_future();
        handle_page_call(surface, text,
                         [&](std::string reply) { answer.set_value(std::move(reply)); });
        EXPECT_EQ(future.wait_for(20s), std::future_status::ready) << text;
        return Json::parse(future.get());
    };
    EXPECT_EQ(page_call(R"({"name":"spawn_process","args":{"cmd":"sh"}})"),
              Json::parse(R"({"ok":false,"value":"unknown command: spawn_process"})"));
    EXPECT_EQ(page_call("not json"), Json::parse(R"({"ok":false,"value":"invalid call"})"));
    EXPECT_EQ(page_call(R"({"name":"open_url","args":{"url":"http://x"}})"),
              Json::parse(R"({"ok":false,"value":"refused"})"));
    EXPECT_TRUE(t.opener.opened.empty());

    // Two identical lines: stored and pushed with the same two numbers.
    append_log(t.app(), LogEntry{"12:00:00", "info", "", "twin"});
    append_log(t.app(), LogEntry{"12:00:00", "info", "", "twin"});
    const Json logs = page_call(R"({"name":"get_logs"})");
    ASSERT_EQ(logs["ok"], true);
    ASSERT_EQ(logs["value"].size(), 2u);
    const auto pushed = t.events.payloads("server-log");
    ASSERT_EQ(pushed.size(), 2u);
    EXPECT_EQ(logs["value"][0], pushed[0]);
    EXPECT_EQ(logs["value"][1], pushed[1]);
    EXPECT_NE(pushed[0]["seq"], pushed[1]["seq"]);
    EXPECT_EQ(page_call(R"({"name":"clear_logs","args":{}})"), Json::parse(R"({"ok":true,"value":null})"));
}

// Calls numbered by the page, for web views whose messages have no reply of
// their own: each answer carries its call's number, async ones included.
TEST_F(CommandSurfaceTest, NumberedCallsAreAnsweredWithTheirNumberAndUnnumberedOnesAreDropped) {
    CommandSurface surface(t.app());
    for (const std::string_view text : {R"({"name":"clear_logs"})", R"({"id":"1","name":"clear_logs"})",
                                        R"({"id":-1,"name":"clear_logs"})", R"({"id":1.5,"name":"clear_logs"})",
                                        R"([1,"clear_logs"])", "not json", ""}) {
        append_log(t.app(), LogEntry{"12:00:00", "info", "", "kept"});
        bool replied = false;
        EXPECT_FALSE(handle_numbered_page_call(surface, text, [&](std::string) { replied = true; })) << text;
        EXPECT_FALSE(replied) << text;
        EXPECT_FALSE(log_snapshot(t.app()).empty()) << "a command ran for " << text;
    }

    const auto numbered = [&](std::string_view text) {
        std::promise<std::string> answer;
        auto future = answer.get_future();
        EXPECT_TRUE(handle_numbered_page_call(surface, text, [&](std::string reply) { answer.set_value(std::move(reply)); }));
        EXPECT_EQ(future.wait_for(20s), std::future_status::ready) << text;
        return Json::parse(future.get());
    };
    EXPECT_EQ(numbered(R"({"id":7,"name":"clear_logs","args":{}})"), Json::parse(R"({"id":7,"ok":true,"value":null})"));
    EXPECT_TRUE(log_snapshot(t.app()).empty());
    EXPECT_EQ(numbered(R"({"id":9007199254740991,"name":"spawn"})"),
              Json::parse(R"({"id":9007199254740991,"ok":false,"value":"unknown command: spawn"})"));
    EXPECT_EQ(numbered(R"({"id":0,"name":"open_url","args":{"url":"file:///etc/passwd"}})"),
              Json::parse(R"({"id":0,"ok":false,"value":"refused"})"));
    EXPECT_TRUE(t.opener.opened.empty());
    // Answered from a worker thread: the server is stopped, so null.
    EXPECT_EQ(numbered(R"({"id":3,"name":"get_health"})"), Json::parse(R"({"id":3,"ok":true,"value":null})"));
}

}
}
