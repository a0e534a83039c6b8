#include "log_buffer.h"
#include "log_entry.h"

#include <gtest/gtest.h>
#include <regex>

namespace tessaro {
namespace {

TEST(MakeLogEntry, ClassifiesTagAndLevel) {
    struct Case {
        std::string line;
        bool is_error;
        std::string tag;
        std::string level;
        std::string text;
    };
    const Case cases[] = {
        {"[Server] listening on http://127.0.0.1:3847", false, "Server", "info", "[Server] listening on http://127.0.0.1:3847"},
        {"anything at all", true, "", "error", "anything at all"},
        {"[UNCAUGHT] boom", false, "UNCAUGHT", "error", "[UNCAUGHT] boom"},
        {"[UNHANDLED_REJECTION] boom", false, "UNHANDLED_REJECTION", "error", "[UNHANDLED_REJECTION] boom"},
        {"[uncaught] quiet", false, "uncaught", "info", "[uncaught] quiet"},
        {"[uncaught] two errors", false, "uncaught", "error", "[uncaught] two errors"},
        {"Warning: disk almost full", false, "", "warn", "Warning: disk almost full"},
        {"request FAILED", false, "", "warn", "request FAILED"},
        {"popup blocked", false, "", "warn", "popup blocked"},
        {"navigation Timeout exceeded", false, "", "warn", "navigation Timeout exceeded"},
        {"[ErrorTag] fine", false, "ErrorTag", "error", "[ErrorTag] fine"},  // keywords include the tag
        {"[] empty tag", false, "", "info", "[] empty tag"},
        {"[no closing bracket", false, "", "info", "[no closing bracket"},
        {" [Server] not first", false, "", "info", " [Server] not first"},
        {"trailing spaces and tabs \t  ", false, "", "info", "trailing spaces and tabs"},
        {"  leading stays", false, "", "info", "  leading stays"},
    };
    for (const auto& c : cases) {
        const LogEntry entry = make_log_entry(c.line, c.is_error);
        EXPECT_EQ(entry.tag, c.tag) << c.line;
        EXPECT_EQ(entry.level, c.level) << c.line;
        EXPECT_EQ(entry.text, c.text) << c.line;
        EXPECT_TRUE(std::regex_match(entry.ts, std::regex(R"(\d\d:\d\d:\d\d)"))) << entry.ts;
    }
}

TEST(LogEntryJson, HasExactlyTheFourKeysInOrder) {
    const Json j = to_json(LogEntry{"12:00:01", "warn", "T", "[T] x"});
    EXPECT_EQ(j.dump(), R"({"ts":"12:00:01","level":"warn","tag":"T","text":"[T] x"})");
}

TEST(LogBuffer, NumbersEntriesForTheirLife) {
    LogBuffer buffer(3);
    const LogEntry twin{"12:00:01", "info", "", "same line"};
    EXPECT_EQ(buffer.append(twin), 1u);
    EXPECT_EQ(buffer.append(twin), 2u);
    // Identical lines in the same second stay two entries, told apart by number.
    auto entries = buffer.snapshot();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(to_json(entries[0]).dump(), R"({"ts":"12:00:01","level":"info","tag":"","text":"same line","seq":1})");
    EXPECT_EQ(entries[1].seq, 2u);
    // Eviction and clearing never reuse a number.
    for (int i = 0; i < 3; ++i) buffer.append(twin);
    EXPECT_EQ(buffer.snapshot().front().seq, 3u);
    buffer.clear();
    EXPECT_EQ(buffer.append(twin), 6u);
}

LogEntry numbered(int i) {
    return LogEntry{"00:00:00", "info", "", "line " + std::to_string(i)};
}

TEST(LogBuffer, KeepsTheNewestEntriesOldestFirst) {
    LogBuffer buffer(1000);
    for (int i = 1; i <= 1001; ++i) buffer.append(numbered(i));
    const auto entries = buffer.snapshot();
    ASSERT_EQ(entries.size(), 1000u);
    EXPECT_EQ(entries.front().text, "line 2");
    EXPECT_EQ(entries.back().text, "line 1001");

    for (int i = 1002; i <= 3500; ++i) buffer.append(numbered(i));
    const auto later = buffer.snapshot();
    EXPECT_EQ(later.front().text, "line 2501");
    EXPECT_EQ(later.back().text, "line 3500");
}

TEST(LogBuffer, ClearStartsAfreshWhetherFullOrNot) {
    for (const int before : {0, 3, 1000, 1500}) {
        LogBuffer buffer(1000);
        for (int i = 0; i < before; ++i) buffer.append(numbered(i));
        buffer.clear();
        EXPECT_TRUE(buffer.snapshot().empty());
        buffer.append(numbered(7));
        buffer.append(numbered(8));
        const auto entries = buffer.snapshot();
        ASSERT_EQ(entries.size(), 2u) << before;
        EXPECT_EQ(entries[0].text, "line 7");
        EXPECT_EQ(entries[1].text, "line 8");
        for (int i = 0; i < 1200; ++i) buffer.append(numbered(i));
        EXPECT_EQ(buffer.size(), 1000u);
        EXPECT_EQ(buffer.snapshot().back().text, "line 1199");
    }
}

}
}
