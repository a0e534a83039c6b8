#include "log_buffer.h"
#include "log_entry.h"
#include "text.h"

#include <gtest/gtest.h>
#include <random>
#include <regex>
#include <string_view>
#include <vector>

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
        // Keywords in any case, anywhere, after a false start, cut off at the end.
        {"wArNiNg", false, "", "warn", "wArNiNg"},
        {"the last word is ERROR", false, "", "error", "the last word is ERROR"},
        {"a warning, then an Error", false, "", "error", "a warning, then an Error"},
        {"eerror errerror", false, "", "error", "eerror errerror"},
        {"ffailed", false, "", "warn", "ffailed"},
        {"tttimeout", false, "", "warn", "tttimeout"},
        {"it ends in erro", false, "", "info", "it ends in erro"},
        {"it ends in TIMEOU", false, "", "info", "it ends in TIMEOU"},
        {"err0r warm fai1ed", false, "", "info", "err0r warm fai1ed"},
        // KELVIN SIGN folds to k; no other non-ASCII character folds to a keyword letter.
        {"popup BLOC\xE2\x84\xAA" "ED", false, "", "warn", "popup BLOC\xE2\x84\xAA" "ED"},
        {"bloc\xE2\x84\xAA", false, "", "info", "bloc\xE2\x84\xAA"},
        {"\xE2\x84\xAA" "elvin", false, "", "info", "\xE2\x84\xAA" "elvin"},
        {"FA\xC4\xB0LED fa\xC4\xB1led", false, "", "info", "FA\xC4\xB0LED fa\xC4\xB1led"},
        {"\xC3\xA9rror \xEF\xBC\xA5\xEF\xBC\xB2\xEF\xBC\xB2\xEF\xBC\xAF\xEF\xBC\xB2", false, "", "info",
         "\xC3\xA9rror \xEF\xBC\xA5\xEF\xBC\xB2\xEF\xBC\xB2\xEF\xBC\xAF\xEF\xBC\xB2"},
    };
    // The watcher refills one entry for every line: each must come out as if
    // made afresh, whatever the longer line before it held.
    LogEntry reused{"", "", "a stale tag that is long", std::string(300, 'z'), 99};
    for (const auto& c : cases) {
        const LogEntry entry = make_log_entry(c.line, c.is_error);
        EXPECT_EQ(entry.tag, c.tag) << c.line;
        EXPECT_EQ(entry.level, c.level) << c.line;
        EXPECT_EQ(entry.text, c.text) << c.line;
        EXPECT_TRUE(std::regex_match(entry.ts, std::regex(R"(\d\d:\d\d:\d\d)"))) << entry.ts;

        fill_log_entry(reused, c.line, c.is_error);
        EXPECT_EQ(reused.text, c.text) << c.line;
        EXPECT_EQ(reused.tag, c.tag) << c.line;
        EXPECT_EQ(reused.level, c.level) << c.line;
        EXPECT_TRUE(std::regex_match(reused.ts, std::regex(R"(\d\d:\d\d:\d\d)"))) << reused.ts;
        EXPECT_EQ(reused.seq, 0u);
        reused.seq = 99;
    }
}

// The level rule read plainly: fold the whole line, then look for each word.
std::string_view level_by_folded_copy(std::string_view text) {
    const std::string folded = text::fold_case_for_matching(text);
    const auto has = [&](std::string_view word) { return folded.find(word) != std::string::npos; };
    if (has("error")) return "error";
    if (has("warn") || has("failed") || has("blocked") || has("timeout")) return "warn";
    return "info";
}

TEST(ClassifyLevel, MatchesTheFoldedCopyRuleOnMixedLines) {
    // Lines pieced together from keywords in random letter case (k sometimes
    // as KELVIN SIGN), keywords cut short, and characters around them that
    // fold to nothing useful. A fixed seed keeps every run the same.
    const std::vector<std::string> words = {"error", "warn", "failed", "blocked", "timeout"};
    const std::vector<std::string> noise = {" ", "x", "e", "R", "[", "]",
                                            "\xE2\x84\xAA", "\xC4\xB0", "\xC3\xA9", "\xE2\x80\x94"};
    std::mt19937 random(20240611);
    const auto below = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
    for (int round = 0; round < 20000; ++round) {
        std::string line;
        for (std::size_t piece = below(6); piece > 0; --piece) {
            if (below(2) == 0) {
                line += noise[below(noise.size())];
                continue;
            }
            const std::string& word = words[below(words.size())];
            const std::size_t kept = below(4) == 0 ? below(word.size()) : word.size();
            for (std::size_t i = 0; i < kept; ++i) {
                if (word[i] == 'k' && below(2) == 0) {
                    line += "\xE2\x84\xAA";
                } else {
                    line += below(2) == 0 ? static_cast<char>(word[i] - 'a' + 'A') : word[i];
                }
            }
        }
        ASSERT_EQ(classify_level(line, "", false), level_by_folded_copy(line)) << line;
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

TEST(LogBuffer, AReusedSlotHoldsExactlyTheNewEntry) {
    // Long entries fill the ring, short ones replace them in turn: nothing of
    // the longer text, tag or level may show through.
    LogBuffer buffer(3);
    for (int i = 0; i < 3; ++i) {
        const std::string tag(40, 't');
        buffer.append(LogEntry{"12:00:01", "error", tag, "[" + tag + "] " + std::string(500, 'x')});
    }
    std::vector<LogEntry> expected;
    for (int i = 0; i < 7; ++i) {
        const LogEntry entry{"12:00:02", "info", "", "s" + std::to_string(i)};
        buffer.append(entry);
        expected.push_back(entry);
        expected.back().seq = 4 + static_cast<std::uint64_t>(i);
    }
    expected.erase(expected.begin(), expected.end() - 3);
    EXPECT_EQ(buffer.snapshot(), expected);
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
