#include "bridge_protocol.h"
#include "text.h"

#include <gtest/gtest.h>

namespace tessaro {
namespace {

constexpr char WITH_NUL[] = "nul \0 and controls \x01\x1f\x7f";

// Strings meant to break out of a JSON text or of a script around it.
const std::vector<std::string> HOSTILE = {
    R"(");window.__pwned=1;//)",
    "</script><script>window.__pwned=2</script>",
    "\u2028\u2029 line separators",
    "back\\slash \\\" quote \\u0041",
    std::string(WITH_NUL, sizeof WITH_NUL - 1),
    "tab\tcr\rlf\n",
    "${window.__pwned=3} `template`",
    "caf\xc3\xa9 \xf0\x9f\x98\x80",
};

TEST(PageCall, ReadsCallsAndRefusesWhatIsNotOne) {
    struct Case {
        std::string text;
        std::string name;    // of the call read, or
        std::string error;   // the answer's value
    };
    const Case cases[] = {
        {R"({"name":"get_info","args":{}})", "get_info", ""},
        {R"({"name":"get_logs"})", "get_logs", ""},
        {R"({"args":{},"name":"open_url","extra":1})", "open_url", ""},
        {R"({"name":"spawn","args":{}})", "", "unknown command: spawn"},
        {R"({"name":"GET_INFO"})", "", "unknown command: GET_INFO"},
        {R"({"name":7})", "", "invalid call"},
        {R"({"args":{}})", "", "invalid call"},
        {R"(["get_info"])", "", "invalid call"},
        {R"("get_info")", "", "invalid call"},
        {"{\"name\":\"get_info\"", "", "invalid call"},
        {"", "", "invalid call"},
    };
    for (const auto& c : cases) {
        const auto call = parse_page_call(c.text);
        if (c.error.empty()) {
            ASSERT_TRUE(call.has_value()) << c.text;
            EXPECT_EQ(call->name, c.name);
        } else {
            ASSERT_FALSE(call.has_value()) << c.text;
            EXPECT_EQ(call.error(), c.error);
        }
    }
    EXPECT_EQ(parse_page_call(R"({"name":"get_logs"})")->args, Json::object());
    EXPECT_EQ(parse_page_call(R"({"name":"open_url","args":{"url":"https://x"}})")->args["url"], "https://x");
    // Arguments are the command's to judge, not the protocol's.
    EXPECT_EQ(parse_page_call(R"({"name":"open_url","args":null})")->args, nullptr);
}

TEST(PageAnswer, IsOkAndValueAndSurvivesInvalidText) {
    EXPECT_EQ(encode_answer(CommandOutcome{true, nullptr}), R"({"ok":true,"value":null})");
    EXPECT_EQ(encode_answer(CommandOutcome{false, Json("refused")}), R"({"ok":false,"value":"refused"})");
    const Json back = Json::parse(encode_answer(CommandOutcome{false, Json(std::string("bad \xff byte"))}));
    EXPECT_EQ(back["value"], "bad \xef\xbf\xbd byte");
}

TEST(PageEvents, LogEntriesEncodeLikeTheirJsonFormWhateverTheyHold) {
    for (const std::string& text : HOSTILE) {
        const LogEntry entry{"12:00:00", "warn", text, "[" + text + "] " + text, 42};
        const std::string encoded = encode_log_event(entry);
        const Json pair = Json::parse(encoded);
        EXPECT_EQ(pair, Json::parse(encode_event("server-log", to_json(entry)))) << encoded;
        EXPECT_EQ(pair[1]["text"], entry.text);
        EXPECT_EQ(pair[1]["seq"], 42);
    }
    // Invalid bytes never make the batch unreadable.
    const Json repaired = Json::parse(encode_log_event(LogEntry{"12:00:00", "info", "", "a\xc3(b\xff", 1}));
    EXPECT_EQ(repaired[1]["text"], text::decode_utf8_lossy("a\xc3(b\xff"));
    // An entry not stored yet has no sequence number to give.
    EXPECT_FALSE(Json::parse(encode_log_event(LogEntry{"12:00:00", "info", "", "x"}))[1].contains("seq"));
}

TEST(PageEvents, ABatchIsAnArrayOfPairsAndItsScriptOnlyCarriesAString) {
    std::vector<std::string> events;
    for (const std::string& text : HOSTILE) events.push_back(encode_event("server-status", Json{{"last_exit", text}}));
    events.push_back(encode_log_event(LogEntry{"12:00:00", "info", "", HOSTILE[0], 1}));
    const std::string batch = join_batch(events);
    const Json parsed = Json::parse(batch);
    ASSERT_EQ(parsed.size(), events.size());
    for (std::size_t i = 0; i < HOSTILE.size(); ++i) EXPECT_EQ(parsed[i][1]["last_exit"], HOSTILE[i]);
    EXPECT_EQ(join_batch({}), "[]");

    const std::string script = batch_script(batch);
    const std::string head = std::string(PAGE_BATCH_FUNCTION) + "(JSON.parse(";
    const std::string tail = "));void 0";
    ASSERT_TRUE(script.starts_with(head));
    ASSERT_TRUE(script.ends_with(tail));
    for (const char c : script) EXPECT_TRUE(static_cast<unsigned char>(c) < 0x80 && c >= 0x20) << script;
    // The argument is one string literal holding exactly the batch.
    const Json literal = Json::parse(script.substr(head.size(), script.size() - head.size() - tail.size()));
    ASSERT_TRUE(literal.is_string());
    EXPECT_EQ(literal.get<std::string>(), batch);
}

}
}
