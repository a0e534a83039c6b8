// Faults from outside the program: a server that misbehaves, output that is
// not text, files and folders that cannot be read or written. Each test states
// what the user is left with: log entries, status, answers, files.
#include "command_surface.h"
#include "constants.h"
#include "info_report.h"
#include "line_assembler.h"
#include "server_log.h"
#include "settings.h"
#include "supervisor.h"
#include "test_support.h"
#include "text.h"
#include "user_folder.h"

#include <atomic>
#include <future>
#include <gtest/gtest.h>
#include <thread>

namespace tessaro {
namespace {

using namespace test;

CommandOutcome call(App& app, std::string_view name, const Json& args = Json::object()) {
    std::promise<CommandOutcome> answer;
    auto future = answer.get_future();
    CommandSurface(app).dispatch(name, args, [&](CommandOutcome outcome) { answer.set_value(std::move(outcome)); });
    EXPECT_EQ(future.wait_for(20s), std::future_status::ready) << name;
    return future.get();
}

// What the window would receive: the strict encoder throws on invalid UTF-8,
// so this fails the test where the shell's lenient encoder would hide it.
std::string strict_dump(const Json& value) {
    try {
        return value.dump();
    } catch (const Json::exception& error) {
        ADD_FAILURE() << "not encodable as JSON: " << error.what();
        return {};
    }
}

constexpr const char* UNENFORCED =
    "the fault cannot be made here: file permissions are not enforced for this user (running as root?) or the "
    "system has no such file kind (Windows)";

// Every entry's text, one a line, for a failure message.
std::string log_texts(App& app) {
    std::string out;
    for (const auto& entry : log_snapshot(app)) out += entry.text + "\n";
    return out;
}

std::vector<LogEntry> entries_with_text(App& app, std::string_view text) {
    std::vector<LogEntry> out;
    for (const auto& entry : log_snapshot(app)) {
        if (entry.text == text) out.push_back(entry);
    }
    return out;
}

// ---------------------------------------------------------------------------
// The server process

TEST(ServerFaults, TheBundledServerOnATakenPortNamesThePort) {
    TestApp t;
    t.create_state();
    fs::copy_file(fixture_path("../../resources/server/server.cjs"), t.resources() / "server" / "server.cjs",
                  fs::copy_options::overwrite_existing);
    PortHolder foreign(t.port());
    ASSERT_TRUE(foreign.listening());

    ASSERT_TRUE(supervisor_start(t.app(), build_start_options(t.app())).has_value())
        << "the start itself succeeds; the server reports the port by its exit";
    ASSERT_TRUE(t.events.wait_for_status(false, 30s));
    const std::string port = std::to_string(t.port());
    const std::string message = "Port " + port + " is already in use \u2014 is another copy running?";
    EXPECT_EQ(t.state().last_exit(), message);
    EXPECT_EQ(t.events.payloads("server-status").back()["last_exit"], message);

    // The server's own complaint, then the program's exit entry: both errors.
    const auto complaint =
        entries_with_text(t.app(), "[Server] port " + port + " on 127.0.0.1 is already in use; is another copy running?");
    ASSERT_EQ(complaint.size(), 1u);
    EXPECT_EQ(complaint[0].level, "error");
    const auto exit_entry = entries_with_text(t.app(), "[Server] " + message);
    ASSERT_EQ(exit_entry.size(), 1u);
    EXPECT_EQ(exit_entry[0].level, "error");
    EXPECT_EQ(exit_entry[0].tag, "Server");

    // Then one line naming what holds the port: this test program.
    const std::string holder = "[Server] Port " + port + " is held by " + this_program_name() + " (process " +
                               std::to_string(this_process_id()) + ").";
    ASSERT_TRUE(t.events.wait_for_log_text(holder, 10s)) << log_texts(t.app());
    const auto holder_entry = entries_with_text(t.app(), holder);
    ASSERT_EQ(holder_entry.size(), 1u);
    EXPECT_EQ(holder_entry[0].seq, exit_entry[0].seq + 1) << "right after the exit it explains";
    EXPECT_EQ(holder_entry[0].level, "error");
    EXPECT_EQ(holder_entry[0].tag, "Server");

    EXPECT_EQ(count_processes_with(t.resources().string()), 0);
    EXPECT_TRUE(foreign.still_answers(t.port())) << "the foreign program keeps its port";
    EXPECT_FALSE(t.state().is_running()) << "nothing is retried";
}

// A port held by a rendering server of our own that outlived its Tessaro
// (our node running our server.cjs) is named as such; node running another
// script is just node.
TEST(ServerFaults, AnEarlierServerOfOursOnThePortIsNamedAsSuch) {
    struct Case {
        const char* what;
        bool ours;
    };
    for (const Case c : {Case{"our node and our script", true}, Case{"node with another script", false}}) {
        SCOPED_TRACE(c.what);
        TestApp t;
        t.create_state();
        const fs::path our_script = t.resources() / "server" / "server.cjs";
        fs::path script = our_script;
        fs::path node = TESSARO_TEST_NODE_EXECUTABLE;
        if (c.ours) {
            node = t.root() / "bin" / ("node" + std::string(EXECUTABLE_SUFFIX));
        } else {
            script = t.root() / "elsewhere" / "server.cjs";
            fs::create_directories(script.parent_path());
            fs::copy_file(our_script, script);
        }
        SpawnRequest request;
        request.program = node;
        request.arguments = {text::path_to_display(script)};
        request.environment_additions = {{"KVX_PORT", std::to_string(t.port())}};
        auto earlier = t.processes.spawn(request);
        ASSERT_TRUE(earlier.has_value()) << earlier.error();
        ASSERT_TRUE(t.wait_until_healthy(20s)) << "the earlier server listens";

        ASSERT_TRUE(supervisor_start(t.app(), build_start_options(t.app())).has_value());
        ASSERT_TRUE(t.events.wait_for_status(false, 30s));
#ifdef _WIN32
        const std::string name = "node.exe";
#else
        const std::string name = fs::canonical(TESSARO_TEST_NODE_EXECUTABLE).filename().string();
#endif
        const std::string pid = std::to_string(earlier->handle->pid());
        const std::string port = std::to_string(t.port());
        const std::string expected =
            !tcp_table_names_every_owner()
                ? "[Server] Could not find the program holding port " + port + " \u2014 it may belong to another user."
            : c.ours ? "[Server] Port " + port + " is held by an earlier Tessaro rendering server (" + name +
                           ", process " + pid + ")."
                     : "[Server] Port " + port + " is held by " + name + " (process " + pid + ").";
        EXPECT_TRUE(t.events.wait_for_log_text(expected, 10s)) << log_texts(t.app());
        (void)earlier->handle->kill();
    }
}

TEST(ServerFaults, CrashesAreReportedOnceAndNothingRestarts) {
    struct Case {
        std::string name;
        std::string fixture;
        std::optional<int> crash_code;  // asked for over HTTP once the server answers
        std::string message;
        std::vector<std::string> server_lines;  // what the server wrote before it went
    };
    const Case cases[] = {
        {"crash at start with a trace", "{stderr: 'TypeError: boom\\n    at main (server.cjs:1:1)\\n', exitAtOnce: 1}",
         std::nullopt, "Server exited unexpectedly (code 1).", {"TypeError: boom", "    at main (server.cjs:1:1)"}},
        {"crash later", "{}", 9, "Server exited unexpectedly (code 9).", {}},
        {"ends by itself later", "{}", 0, "Server stopped.", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestApp t;
        t.create_state();
        t.use_fixture(c.fixture);
        ASSERT_TRUE(supervisor_start(t.app(), build_start_options(t.app())).has_value());
        if (c.crash_code) {
            ASSERT_TRUE(t.wait_until_healthy());
            HttpRequest crash;
            crash.port = t.port();
            crash.path = "/exit?code=" + std::to_string(*c.crash_code);
            crash.total_timeout = 3s;
            (void)t.http.send(crash);
        }
        ASSERT_TRUE(t.events.wait_for_log_text("[Server] " + c.message));
        ASSERT_TRUE(t.events.wait_for_status(false));
        EXPECT_EQ(t.state().last_exit(), c.message);
        for (const auto& line : c.server_lines) {
            const auto seen = entries_with_text(t.app(), line);
            ASSERT_EQ(seen.size(), 1u) << line;
            EXPECT_EQ(seen[0].level, "error") << "standard error";
        }
        const auto statuses = t.events.payloads("server-status");
        EXPECT_EQ(std::count_if(statuses.begin(), statuses.end(), [](const Json& s) { return s["running"] == true; }), 1)
            << "started once, never again by itself";
        EXPECT_EQ(statuses.back()["running"], false);
        EXPECT_EQ(count_processes_with(t.resources().string()), 0);
        // The user can start it again.
        t.use_fixture("{}");
        ASSERT_TRUE(supervisor_start(t.app(), build_start_options(t.app())).has_value());
        ASSERT_TRUE(t.wait_until_healthy());
        EXPECT_EQ(server_status(t.app()).last_exit, std::nullopt);
    }
}

TEST(ServerFaults, OnlyStandardErrorStillMeansRunning) {
    TestApp t;
    t.create_state();
    t.use_fixture("{stderr: 'booting\\nready for work\\n'}");
    ASSERT_TRUE(supervisor_start(t.app(), build_start_options(t.app())).has_value());
    ASSERT_TRUE(t.wait_until_healthy());
    ASSERT_TRUE(t.events.wait_for_log_text("ready for work"));
    for (const char* line : {"booting", "ready for work"}) {
        const auto seen = entries_with_text(t.app(), line);
        ASSERT_EQ(seen.size(), 1u) << line;
        EXPECT_EQ(seen[0].level, "error");
        EXPECT_EQ(seen[0].tag, "");
    }
    EXPECT_TRUE(server_status(t.app()).running);
}

// A health answer nested so deeply that copying or encoding it would
// overflow the stack reaches the page as null, like an answer that is not
// JSON; a nesting within the bound is relayed as it came. Whatever listens on
// the port may also answer with a body of any size: above 1 MiB it counts as
// no answer, so a report is never worth more than that to read or keep.
TEST(ServerFaults, AHealthAnswerTooDeepOrOverSixtyFourKibibytesIsNoAnswer) {
    TestApp t;
    t.create_state();
    const std::string at_bound = std::to_string(MAX_JSON_DEPTH);
    const std::string past_bound = std::to_string(MAX_JSON_DEPTH + 1);
    struct Case {
        std::string body_js;  // a JS expression giving the body
        bool relayed;
    };
    const Case cases[] = {
        {"'['.repeat(100000) + ']'.repeat(100000)", false},
        {"'{\"a\":'.repeat(100000) + '1' + '}'.repeat(100000)", false},
        {"'['.repeat(100000)", false},  // not even finished
        {"'['.repeat(" + past_bound + ") + ']'.repeat(" + past_bound + ")", false},
        {"'['.repeat(" + at_bound + ") + ']'.repeat(" + at_bound + ")", true},
        {"JSON.stringify({note: '['.repeat(60000)})", true},  // brackets in a string are text
        // {"pad":"…"} is 10 bytes around the padding.
        {"JSON.stringify({pad: 'x'.repeat(64 * 1024 - 10)})", true},
        {"JSON.stringify({pad: 'x'.repeat(64 * 1024 - 9)})", false},
        {"'[' + '{},'.repeat(21844) + '{}]'", true},   // exactly 64 KiB of empty objects
        {"'[' + '{},'.repeat(349524) + '{}]'", false},  // 1 MiB of them
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body_js);
        t.use_fixture("{healthBody: " + c.body_js + "}");
        ASSERT_TRUE(supervisor_start(t.app(), build_start_options(t.app())).has_value());
        ASSERT_TRUE(t.events.wait_for_log_text("[Server] listening on http://127.0.0.1:" + std::to_string(t.port())));
        const CommandOutcome answer = call(t.app(), "get_health");
        EXPECT_TRUE(answer.ok);
        // What the window would receive.
        const std::string encoded = strict_dump(answer.value);
        if (c.relayed) {
            EXPECT_NE(encoded, "null");
        } else {
            EXPECT_EQ(encoded, "null");
        }
        EXPECT_TRUE(t.state().is_running()) << "the program keeps supervising";
        supervisor_stop(t.app());
        t.events.clear();
    }
}

// ---------------------------------------------------------------------------
// Output that is not text

TEST(OutputFaults, InvalidUtf8IsReplacedOnEveryWayToTheWindow) {
    TestApp t;
    t.create_state();
    struct Case {
        std::string bytes;
        std::string text;
    };
    const std::string r = "\xEF\xBF\xBD";  // U+FFFD
    const Case out_cases[] = {
        {"a\xFF" "b\n", "a" + r + "b"},
        {"overlong \xC0\xAF\n", "overlong " + r + r},
        {"surrogate \xED\xA0\x80\n", "surrogate " + r + r + r},
        {"beyond \xF4\x90\x80\x80\n", "beyond " + r + r + r + r},
        {"cut \xE2\x82 short\n", "cut " + r + " short"},
        {"[T\xFF" "ag] tagged\n", "[T" + r + "ag] tagged"},
        {"tail \xF0\x9F", "tail " + r},  // no line end, the server exits
    };
    const Case err_cases[] = {
        {"\xFE\xFF on stderr\n", r + r + " on stderr"},
    };
    const auto base64_of = [](const auto& cases) {
        std::string bytes;
        for (const auto& c : cases) bytes += c.bytes;
        return "Buffer.from(" + Json(std::vector<int>(bytes.begin(), bytes.end())).dump() +
               ".map((b) => b & 255)).toString('base64')";
    };
    t.use_fixture("{stdoutBase64: " + base64_of(out_cases) + ", stderrBase64: " + base64_of(err_cases) +
                  ", exitAfterOutput: 0}");
    ASSERT_TRUE(supervisor_start(t.app(), build_start_options(t.app())).has_value());
    ASSERT_TRUE(t.events.wait_for_log_text("[Server] Server stopped."));

    for (const auto& c : out_cases) EXPECT_EQ(entries_with_text(t.app(), c.text).size(), 1u) << c.text;
    for (const auto& c : err_cases) {
        const auto seen = entries_with_text(t.app(), c.text);
        ASSERT_EQ(seen.size(), 1u) << c.text;
        EXPECT_EQ(seen[0].level, "error");
    }
    EXPECT_EQ(entries_with_text(t.app(), "[T" + r + "ag] tagged").at(0).tag, "T" + r + "ag");

    // Every way an entry leaves: the pushed event, the get_logs answer, and
    // the copy the page makes from them.
    for (const auto& entry : log_snapshot(t.app())) EXPECT_TRUE(text::is_valid_utf8(entry.text)) << entry.text;
    for (const auto& payload : t.events.payloads("server-log")) EXPECT_FALSE(strict_dump(payload).empty());
    const CommandOutcome logs = call(t.app(), "get_logs");
    ASSERT_TRUE(logs.ok);
    EXPECT_EQ(logs.value.size(), std::size(out_cases) + std::size(err_cases) + 1);
    EXPECT_FALSE(strict_dump(logs.value).empty());
    EXPECT_FALSE(strict_dump(call(t.app(), "get_info").value).empty());
}

// Colour codes, other controls and bidirectional overrides from the server:
// the stored entry, the pushed event and get_logs all carry the cleaned text
// (what the page shows and its Copy takes), and a line of escape sequences
// alone makes no entry.
TEST(OutputFaults, ControlsAndColoursAreCleanedOnEveryWayToTheWindow) {
    TestApp t;
    t.create_state();
    const std::string written =
        "\x1b[32m[Render]\x1b[0m ready\n"
        "\x1b]0;title\x07" "bell\x07 nul" + std::string(1, '\0') + " esc\x1b" "\n"
        "invoice\xE2\x80\xAE" "fdp.exe\n"
        "\x1b[2K\x1b[0m\n"
        "\xC2\x9b" "31mred\n";
    const std::vector<std::string> shown = {
        "[Render] ready", "bell\\x07 nul\\x00 esc\\x1b", "invoice\\u202efdp.exe", "\\u009b31mred",
    };
    t.use_fixture("{stdoutBase64: Buffer.from(" + Json(std::vector<int>(written.begin(), written.end())).dump() +
                  ".map((b) => b & 255)).toString('base64'), exitAfterOutput: 0}");
    ASSERT_TRUE(supervisor_start(t.app(), build_start_options(t.app())).has_value());
    ASSERT_TRUE(t.events.wait_for_log_text("[Server] Server stopped."));

    std::vector<std::string> stored, pushed, answered;
    for (const auto& entry : log_snapshot(t.app())) stored.push_back(entry.text);
    for (const auto& payload : t.events.payloads("server-log")) pushed.push_back(payload["text"].get<std::string>());
    for (const auto& entry : call(t.app(), "get_logs").value) answered.push_back(entry["text"].get<std::string>());
    std::vector<std::string> expected = shown;
    expected.push_back("[Server] Server stopped.");
    EXPECT_EQ(stored, expected);
    EXPECT_EQ(pushed, expected);
    EXPECT_EQ(answered, expected);
    EXPECT_EQ(log_snapshot(t.app()).at(0).tag, "Render");
}

// Lines of control bytes, each 16,000 long: cleaned, each would be four
// times that; what the log keeps stays within its bound per entry.
TEST(OutputFaults, LinesOfControlBytesAreKeptWithinTheBoundOnceCleaned) {
    TestApp t;
    t.create_state();
    t.use_fixture("{stdout: ('\\x01'.repeat(16000) + '\\n').repeat(1000), exitAfterOutput: 0}");
    ASSERT_TRUE(supervisor_start(t.app(), build_start_options(t.app())).has_value());
    ASSERT_TRUE(t.events.wait_for_log_text("[Server] Server stopped.", 120s));
    const auto entries = log_snapshot(t.app());
    std::size_t stored = 0;
    for (const auto& entry : entries) {
        EXPECT_LE(entry.text.size(), LOG_TEXT_LIMIT);
        stored += entry.text.size();
    }
    ASSERT_EQ(entries.size(), LOG_CAPACITY);
    EXPECT_EQ(entries.front().text.substr(0, 8), "\\x01\\x01");
    EXPECT_LE(stored, LOG_CAPACITY * LOG_TEXT_LIMIT);
}

TEST(OutputFaults, AFiftyMegabyteLineWithoutALineEndArrivesInBoundedPieces) {
    TestApp t;
    t.create_state();
    constexpr std::size_t line_bytes = 50u * 1024 * 1024;
    t.use_fixture("{bigLineBytes: " + std::to_string(line_bytes) + ", exitAfterOutput: 0}");
    ASSERT_TRUE(supervisor_start(t.app(), build_start_options(t.app())).has_value());
    ASSERT_TRUE(t.events.wait_for_log_text("[Server] Server stopped.", 300s));

    // The line as the server wrote it: a 10-byte unit with a 3-byte character.
    const std::string unit = "tessaro\xE2\x82\xAC";
    std::string written;
    written.reserve(line_bytes);
    while (written.size() < line_bytes) written += unit;
    written.resize(line_bytes);

    std::vector<std::string> pieces;
    for (const auto& payload : t.events.payloads("server-log")) pieces.push_back(payload["text"].get<std::string>());
    ASSERT_EQ(pieces.back(), "[Server] Server stopped.");
    pieces.pop_back();
    ASSERT_GE(pieces.size(), line_bytes / LineAssembler::default_max_line_bytes);
    std::string joined;
    joined.reserve(line_bytes);
    for (const auto& piece : pieces) {
        ASSERT_FALSE(piece.empty());
        ASSERT_LE(piece.size(), LineAssembler::default_max_line_bytes);
        ASSERT_EQ(piece.find("\xEF\xBF\xBD"), std::string::npos) << "a piece was cut inside a character";
        joined += piece;
    }
    EXPECT_TRUE(joined == written) << "every byte, in order, none replaced";

    // The buffer keeps the newest 1000 entries, so at most 1000 pieces.
    const auto kept = log_snapshot(t.app());
    ASSERT_EQ(kept.size(), 1000u);
    std::size_t kept_bytes = 0;
    for (std::size_t i = 0; i + 1 < kept.size(); ++i) {
        ASSERT_EQ(kept[i].text, pieces[pieces.size() - (kept.size() - 1) + i]);
        kept_bytes += kept[i].text.size();
    }
    EXPECT_LE(kept_bytes, 1000u * LineAssembler::default_max_line_bytes) << "what is kept stays bounded";
}

// ---------------------------------------------------------------------------
// settings.json

struct SettingsFileFault {
    const char* name;
    std::function<void(const fs::path& file)> make;
    // How to tell whether the fault took: false skips the case.
    std::function<bool(const fs::path& file)> enforced;
};

void PrintTo(const SettingsFileFault& fault, std::ostream* out) { *out << fault.name; }

class SettingsFileFaults : public ::testing::TestWithParam<SettingsFileFault> {};

TEST_P(SettingsFileFaults, GiveTheDefaultsAndStayUntouched) {
    TestApp t;
    const fs::path file = t.data_dir() / "settings.json";
    fs::create_directories(t.data_dir());
    GetParam().make(file);
    const auto mode_before = fs::status(file).permissions();
    const fs::file_type type_before = fs::status(file).type();
    const bool regular = type_before == fs::file_type::regular;
    struct Restore {
        fs::path file;
        ~Restore() {
            std::error_code ec;  // nothing to restore when the fault made no file
            fs::permissions(file, fs::perms::owner_all, fs::perm_options::add, ec);
        }
    } restore{file};
    if (GetParam().enforced && !GetParam().enforced(file)) GTEST_SKIP() << UNENFORCED;
    std::string before;
    if (regular) {
        fs::permissions(file, fs::perms::owner_read, fs::perm_options::add);
        before = read_file(file);
        fs::permissions(file, mode_before);
    }

    t.setup();  // the set-up step: loads the settings, autostarts with the defaults
    EXPECT_EQ(call(t.app(), "get_info").value["settings"].dump(), R"({"browserPath":null,"autostartServer":true})");
    EXPECT_TRUE(t.state().is_running()) << "autostart is on by default";
    ASSERT_TRUE(t.wait_until_healthy());

    EXPECT_EQ(fs::status(file).type(), type_before);
    EXPECT_EQ(fs::status(file).permissions(), mode_before);
    if (regular) {
        fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
        EXPECT_EQ(read_file(file), before) << "a damaged file is left for the user";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, SettingsFileFaults,
    ::testing::Values(
        SettingsFileFault{"Corrupt", [](const fs::path& f) { write_file(f, "{\"autostartServer\": fal"); }, nullptr},
        SettingsFileFault{"WrongType", [](const fs::path& f) { write_file(f, R"({"autostartServer": "false"})"); },
                          nullptr},
        SettingsFileFault{"NotUtf8", [](const fs::path& f) { write_file(f, "{\"browserPath\": \"\xFF\"}"); }, nullptr},
        SettingsFileFault{"Empty", [](const fs::path& f) { write_file(f, ""); }, nullptr},
        SettingsFileFault{"AFolder", [](const fs::path& f) { fs::create_directory(f); }, nullptr},
        // Nobody ever writes into it: opening it to read must not wait for a writer.
        SettingsFileFault{"AFifo", [](const fs::path& f) { make_fifo(f); }, [](const fs::path& f) { return is_fifo_file(f); }},
        SettingsFileFault{"Unreadable",
                          [](const fs::path& f) {
                              write_file(f, R"({"autostartServer": false})");
                              fs::permissions(f, fs::perms::none);
                          },
                          [](const fs::path& f) { return permissions_enforced(f, Access::Read); }}),
    [](const ::testing::TestParamInfo<SettingsFileFault>& param_info) { return std::string(param_info.param.name); });

TEST(SettingsSaveFaults, AReadOnlyDataFolderRefusesTheSaveAndKeepsEverythingAsItWas) {
    TestApp t;
    const fs::path file = t.data_dir() / "settings.json";
    const std::string old_text = settings_file_text({"/old/browser", false});
    write_file(file, old_text);
    t.setup();
    ASSERT_EQ(t.state().settings(), (Settings{"/old/browser", false}));
    fs::permissions(t.data_dir(), fs::perms::owner_read | fs::perms::owner_exec);
    struct Restore {
        fs::path dir;
        ~Restore() { fs::permissions(dir, fs::perms::owner_all); }
    } restore{t.data_dir()};
    if (!permissions_enforced(t.data_dir(), Access::Write)) GTEST_SKIP() << UNENFORCED;

    const CommandOutcome saved =
        call(t.app(), "save_settings", Json::parse(R"({"settings": {"browserPath": "/new/browser"}})"));
    EXPECT_FALSE(saved.ok) << "the page is told the values were not saved";
    ASSERT_TRUE(saved.value.is_string());
    EXPECT_TRUE(saved.value.get<std::string>().starts_with("could not save the settings: ")) << saved.value.dump();
    EXPECT_EQ(call(t.app(), "get_info").value["settings"].dump(), R"({"browserPath":"/old/browser","autostartServer":false})")
        << "the values in force are the ones on disk";
    EXPECT_EQ(build_start_options(t.app()).browser_path, "/old/browser") << "a restart does not pick up unsaved values";

    EXPECT_EQ(read_file(file), old_text) << "the old file is whole";
    EXPECT_EQ(std::distance(fs::directory_iterator(t.data_dir()), fs::directory_iterator()), 2)
        << "no temporary file left beside settings.json and installed-version.txt";
    EXPECT_EQ(load_settings(t.data_dir()), (Settings{"/old/browser", false})) << "what the next program start reads";
}

// Restarts read the settings from memory at any moment. A save that fails
// must never show them its values, not even for the instant before they are
// put back: a server started then would run with values that exist nowhere.
TEST(SettingsSaveFaults, ARestartDuringAFailingSaveNeverSeesTheRefusedValues) {
    TestApp t;
    t.create_state(Settings{"/saved/browser", true});
    // A file where the data folder should be: every write fails, as root too.
    fs::remove_all(t.data_dir());
    write_file(t.data_dir(), "not a folder");

    std::atomic<bool> saving{true};
    std::atomic<int> reads{0};
    std::atomic<int> refused_seen{0};
    std::thread restarts([&] {
        while (saving.load()) {
            if (build_start_options(t.app()).browser_path == "/refused/browser") ++refused_seen;
            ++reads;
        }
    });
    CommandSurface commands(t.app());
    int rejected = 0;
    for (int i = 0; i < 2000; ++i) {
        commands.dispatch("save_settings", Json::parse(R"({"settings": {"browserPath": "/refused/browser"}})"),
                          [&](CommandOutcome outcome) { rejected += !outcome.ok; });
    }
    saving = false;
    restarts.join();
    EXPECT_EQ(rejected, 2000);
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(refused_seen.load(), 0) << "a restart saw values that were never saved";
    EXPECT_EQ(t.state().settings(), (Settings{"/saved/browser", true}));
}

// ---------------------------------------------------------------------------
// Known folders

struct FolderFault {
    const char* name;
    bool documents_resolved;
    std::function<void(const fs::path& documents)> make;
    bool expect_installed;
    bool needs_permissions;
    std::string open_plugin_folder;  // the rejection of "open_path" for pluginDir, empty when it opens
};

void PrintTo(const FolderFault& fault, std::ostream* out) { *out << fault.name; }

class UserFolderFaults : public ::testing::TestWithParam<FolderFault> {};

TEST_P(UserFolderFaults, StartUpGoesOnAndTheReportNamesTheFolder) {
    const FolderFault& fault = GetParam();
    TestApp t(TestApp::Options{.with_documents = fault.documents_resolved});
    write_file(t.resources() / "plugin" / "manifest.json", "{}");
    write_file(t.resources() / "extension" / "manifest.json", "{}");
    if (fault.make) fault.make(t.documents());
    struct Restore {
        fs::path dir;
        ~Restore() {
            std::error_code ec;
            if (fs::exists(dir, ec)) fs::permissions(dir, fs::perms::owner_all, ec);
        }
    } restore{t.documents()};
    if (fault.needs_permissions && !permissions_enforced(t.documents(), Access::Write)) GTEST_SKIP() << UNENFORCED;

    t.setup();
    const fs::path user_root = fault.documents_resolved ? t.documents() / "Tessaro" : t.data_dir() / "Tessaro";
    const Json info = call(t.app(), "get_info").value;
    EXPECT_EQ(info["userRoot"], user_root.string());
    EXPECT_EQ(info["manifestPath"], (user_root / "Figma plugin" / "manifest.json").string());
    EXPECT_EQ(fs::exists(user_root / "Figma plugin" / "manifest.json"), fault.expect_installed);
    EXPECT_EQ(fs::exists(user_root / "Chrome extension" / "manifest.json"), fault.expect_installed);
    EXPECT_EQ(fs::exists(t.data_dir() / "installed-version.txt"), fault.expect_installed)
        << "an installation that failed is tried again at the next start";
    const CommandOutcome opened = call(t.app(), "open_path", Json{{"path", info["pluginDir"]}});
    EXPECT_EQ(opened.ok, fault.open_plugin_folder.empty());
    EXPECT_EQ(opened.value, opened.ok ? Json(nullptr) : Json(fault.open_plugin_folder));
    EXPECT_TRUE(t.state().is_running()) << "the rest of start-up ran";
    for (const auto& entry : log_snapshot(t.app())) EXPECT_NE(entry.level, "error") << "nothing is reported";
}

INSTANTIATE_TEST_SUITE_P(
    Faults, UserFolderFaults,
    ::testing::Values(
        FolderFault{"DocumentsMissing", true, nullptr, true, false, ""},
        FolderFault{"DocumentsUnresolved", false, nullptr, true, false, ""},
        FolderFault{"DocumentsAFile", true, [](const fs::path& d) { write_file(d, "not a folder"); }, false, false,
                    std::string(PATH_THROUGH_A_FILE_ERROR)},
        FolderFault{"DocumentsReadOnly", true,
                    [](const fs::path& d) {
                        fs::create_directories(d);
                        fs::permissions(d, fs::perms::owner_read | fs::perms::owner_exec);
                    },
                    false, true, "No such file or directory (os error 2)"}),
    [](const ::testing::TestParamInfo<FolderFault>& param_info) { return std::string(param_info.param.name); });

TEST(DataFolderFaults, AnUnresolvedDataFolderMeansTheWorkingFolder) {
    TestApp t(TestApp::Options{.with_data_dir = false});
    const fs::path work = t.root() / "working folder";
    write_file(work / "plugin" / "someone else's.txt", "kept");
    write_file(t.resources() / "plugin" / "manifest.json", "{}");
    const fs::path previous = fs::current_path();
    fs::current_path(work);
    struct Restore {
        fs::path dir;
        ~Restore() { fs::current_path(dir); }
    } restore{previous};
    const fs::path dump = t.root() / "dump.json";
    t.use_fixture("{dumpFile: " + Json(dump.string()).dump() + "}");

    t.setup();
    ASSERT_TRUE(t.wait_until_healthy());
    EXPECT_EQ(Json::parse(read_file(dump))["env"]["KVX_DATA_DIR"], "") << "the server is told the same";
    const Json info = call(t.app(), "get_info").value;
    EXPECT_EQ(info["dataDir"], "");
    EXPECT_EQ(call(t.app(), "open_path", Json{{"path", info["dataDir"]}}).value, "No such file or directory (os error 2)")
        << "the page's data-folder button has nothing to open";
    EXPECT_EQ(info["userRoot"], (t.documents() / "Tessaro").string());
    EXPECT_EQ(read_file(work / "installed-version.txt"), "1.0.0");

    ASSERT_TRUE(call(t.app(), "save_settings", Json::parse(R"({"settings": {"autostartServer": false}})")).ok);
    EXPECT_EQ(read_file(work / "settings.json"), settings_file_text({std::nullopt, false}));
    EXPECT_EQ(read_file(work / "plugin" / "someone else's.txt"), "kept")
        << "old copies are only removed from a real data folder";
    EXPECT_TRUE(fs::exists(t.documents() / "Tessaro" / "Figma plugin" / "manifest.json"));
}

}
}
