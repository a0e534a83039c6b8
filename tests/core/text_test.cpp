#include "text.h"

#include <gtest/gtest.h>

namespace tessaro {
namespace {

const std::string FFFD = "\xEF\xBF\xBD";

TEST(DecodeUtf8Lossy, ReplacesEachMaximalInvalidSubpart) {
    struct Case {
        std::string input;
        std::string expected;
    };
    const Case cases[] = {
        {"plain ascii", "plain ascii"},
        {"caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x98\x80"},
        {"a\xFF" "b", "a" + FFFD + "b"},
        {"\xC3", FFFD},                               // truncated two-byte sequence
        {"\xE2\x80", FFFD},                           // truncated three-byte sequence: one replacement
        {"\xE2\x80" "A", FFFD + "A"},
        {"\xED\xA0\x80", FFFD + FFFD + FFFD},         // surrogate: lead is valid, second byte out of range
        {"\xC0\xAF", FFFD + FFFD},                    // overlong encodings are invalid byte by byte
        {"\xF4\x90\x80\x80", FFFD + FFFD + FFFD + FFFD},  // above U+10FFFF
        {std::string("nul\0inside", 10), std::string("nul\0inside", 10)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text::decode_utf8_lossy(c.input), c.expected) << "input bytes: " << c.input.size();
        EXPECT_TRUE(text::is_valid_utf8(text::decode_utf8_lossy(c.input)));
    }
}

TEST(Trim, RemovesUnicodeWhiteSpaceOnly) {
    EXPECT_EQ(text::trim_end("text \t\r\n"), "text");
    EXPECT_EQ(text::trim_end("  lead stays"), "  lead stays");
    EXPECT_EQ(text::trim_end("nbsp\xC2\xA0"), "nbsp");
    EXPECT_EQ(text::trim_end("ideographic\xE3\x80\x80"), "ideographic");
    EXPECT_EQ(text::trim_end("zero width\xE2\x80\x8B"), "zero width\xE2\x80\x8B");  // not white space
    EXPECT_EQ(text::trim("\xE2\x80\x83 both \xE2\x80\xA8"), "both");
    EXPECT_EQ(text::trim(" \t "), "");
    EXPECT_EQ(text::trim_end("caf\xC3\xA9"), "caf\xC3\xA9");
}

TEST(IsAscii, FindsAHighByteAtAnyPlace) {
    // Every length around the eight-byte steps, the high byte at every place:
    // a byte missed between the steps or in the tail would pass as ASCII.
    for (std::size_t size = 0; size <= 25; ++size) {
        const std::string plain(size, 'a');
        EXPECT_TRUE(text::is_ascii(plain)) << size;
        for (std::size_t at = 0; at < size; ++at) {
            for (const char high : {'\x80', '\xFF'}) {
                std::string bytes = plain;
                bytes[at] = high;
                EXPECT_FALSE(text::is_ascii(bytes)) << "size " << size << ", at " << at;
            }
        }
    }
    // Within a longer view: only the viewed bytes count.
    const std::string around = "\xC3" "abcdefghijk" "\xC3";
    EXPECT_TRUE(text::is_ascii(std::string_view(around).substr(1, 11)));
}

TEST(FoldCase, LowersAsciiAndKelvinSignOnly) {
    EXPECT_EQ(text::fold_case_for_matching("ERROR Warn"), "error warn");
    EXPECT_EQ(text::fold_case_for_matching("BLOC\xE2\x84\xAA" "ED"), "blocked");
    // The dotted capital I lower-cases to "i" plus a combining dot, never to a plain "i".
    EXPECT_EQ(text::fold_case_for_matching("FA\xC4\xB0LED"), "fa\xC4\xB0led");
}

}
}
