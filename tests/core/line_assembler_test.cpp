#include "line_assembler.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace tessaro {
namespace {

std::vector<std::string> lines_of(const std::vector<std::string>& chunks, std::size_t max_line = 16 * 1024,
                                  bool flush = true) {
    LineAssembler assembler(max_line);
    std::vector<std::string> lines;
    const auto sink = [&](std::string_view line) { lines.emplace_back(line); };
    for (const auto& chunk : chunks) assembler.feed(chunk, sink);
    if (flush) assembler.flush(sink);
    return lines;
}

TEST(LineAssembler, SplitsAtLineFeedsAndDropsCarriageReturns) {
    EXPECT_EQ(lines_of({"a\r\nb\n\n   \n"}), (std::vector<std::string>{"a", "b", "", "   "}));
    EXPECT_EQ(lines_of({"last piece"}), (std::vector<std::string>{"last piece"}));
    EXPECT_EQ(lines_of({"inner\rcr\n"}), (std::vector<std::string>{"inner\rcr"}));
}

TEST(LineAssembler, JoinsLinesSplitAcrossChunks) {
    EXPECT_EQ(lines_of({"hel", "lo wor", "ld\nnext", "\r", "\n"}), (std::vector<std::string>{"hello world", "next"}));
    // A multi-byte character cut between two reads stays one character.
    EXPECT_EQ(lines_of({"caf\xC3", "\xA9\n"}), (std::vector<std::string>{"caf\xC3\xA9"}));
}

TEST(LineAssembler, PendingPieceWaitsUntilFlushed) {
    EXPECT_TRUE(lines_of({"prompt> "}, 16 * 1024, false).empty());
    EXPECT_EQ(lines_of({"prompt> "}), (std::vector<std::string>{"prompt> "}));
}

TEST(LineAssembler, CutsOverlongLinesWithoutSplittingCharacters) {
    const std::string euro = "\xE2\x82\xAC";  // three bytes
    std::string line;
    for (int i = 0; i < 10; ++i) line += euro;
    const auto lines = lines_of({line.substr(0, 7), line.substr(7) + "\n"}, 8);
    std::string joined;
    for (const auto& l : lines) {
        EXPECT_LE(l.size(), 8u);
        EXPECT_EQ(l.size() % 3, 0u) << "a piece ends inside a character";
        joined += l;
    }
    EXPECT_EQ(joined, line);
}

TEST(LineAssembler, AFlushWhileOpenHoldsBackAnUnfinishedCharacter) {
    // The output pauses with only part of a character read: the flush shows
    // what is complete and the character stays whole once its rest arrives.
    struct Case {
        std::string before_pause;
        std::string after_pause;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"caf\xC3", "\xA9\n", {"caf", "\xC3\xA9"}},
        {"price \xE2\x82", "\xAC\n", {"price ", "\xE2\x82\xAC"}},
        {"up \xF0\x9F\x98", "\x80\n", {"up ", "\xF0\x9F\x98\x80"}},
        {"\xE2\x82", "\xAC\n", {"\xE2\x82\xAC"}},                                 // nothing complete yet
        {"done \xC3\xA9", "\n", {"done \xC3\xA9", ""}},                             // complete: all of it goes
        {"bad \xFF", "x\n", {"bad \xEF\xBF\xBD", "x"}},                               // never valid: not held
        {"lone \x80", "\n", {"lone \xEF\xBF\xBD", ""}},
    };
    for (const auto& c : cases) {
        LineAssembler assembler;
        std::vector<std::string> lines;
        const auto sink = [&](std::string_view line) { lines.emplace_back(line); };
        assembler.feed(c.before_pause, sink);
        assembler.flush_complete_characters(sink);
        assembler.feed(c.after_pause, sink);
        assembler.flush(sink);
        EXPECT_EQ(lines, c.lines) << c.before_pause;
    }
    // At the end of the stream nothing is held back.
    EXPECT_EQ(lines_of({"cut \xE2\x82"}), (std::vector<std::string>{"cut \xEF\xBF\xBD"}));
}

TEST(LineAssembler, InvalidBytesBecomeReplacementCharacters) {
    EXPECT_EQ(lines_of({"bad \xFF\xFE bytes\n"}), (std::vector<std::string>{"bad \xEF\xBF\xBD\xEF\xBF\xBD bytes"}));
}

TEST(LineAssembler, MemoryStaysBoundedForAStreamWithoutLineEnds) {
    LineAssembler assembler(1024);
    std::size_t emitted = 0;
    const auto sink = [&](std::string_view line) { emitted += line.size(); };
    const std::string chunk(64 * 1024, 'x');
    for (int i = 0; i < 100; ++i) assembler.feed(chunk, sink);
    assembler.flush(sink);
    EXPECT_EQ(emitted, 100u * 64 * 1024);
}

}
}
