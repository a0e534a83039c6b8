#include "display_text.h"
#include "log_entry.h"
#include "server_log.h"
#include "text.h"

#include <gtest/gtest.h>

#include <string>

namespace tessaro {
namespace {

// What a log line from outside becomes: escape sequences gone, every other
// control and every bidirectional formatting character visible as an escape.
TEST(CleanForDisplay, RemovesEscapeSequencesAndShowsOtherControls) {
    struct Case {
        std::string line;
        std::string shown;
    };
    const Case cases[] = {
        {"plain text, caf\xC3\xA9 \xE2\x80\x94 ok", "plain text, caf\xC3\xA9 \xE2\x80\x94 ok"},
        {"tab\tstays", "tab\tstays"},
        // Colours and other CSI sequences.
        {"\x1b[32m[Render]\x1b[0m ready", "[Render] ready"},
        {"\x1b[1;38;5;208mbold orange\x1b[m", "bold orange"},
        {"\x1b[?25lcursor\x1b[2K", "cursor"},
        // OSC: a title (BEL) and a link (ESC backslash); the link text stays.
        {"\x1b]0;window title\x07" "after", "after"},
        {"see \x1b]8;;https://example.com\x1b\\the docs\x1b]8;;\x1b\\.", "see the docs."},
        {"\x1bP+q\x1b\\dcs", "dcs"},
        // Short forms: a character set choice, a reset, save cursor.
        {"\x1b(Bset \x1b" "c\x1b" "7x", "set x"},
        // Cut short or malformed: the ESC shows and nothing after it is hidden.
        {"\x1b[31", "\\x1b[31"},
        {"\x1b]0;never ends", "\\x1b]0;never ends"},
        {"\x1b]0;broken\x01 rest", "\\x1b]0;broken\\x01 rest"},
        {"\x1b", "\\x1b"},
        {"\x1b\x1b[1mX", "\\x1bX"},
        // Other C0 controls, DEL and C1 controls.
        {std::string("nul\0here", 8), "nul\\x00here"},
        {"bell\x07 cr\r vt\x0b bs\x08 del\x7f", "bell\\x07 cr\\x0d vt\\x0b bs\\x08 del\\x7f"},
        {"c1 \xC2\x85 \xC2\x9b" "31m", "c1 \\u0085 \\u009b31m"},
        {"latin \xC2\xA0\xC2\xA9", "latin \xC2\xA0\xC2\xA9"},  // U+00A0, U+00A9 are not controls
        // Bidirectional formatting characters.
        {"file\xE2\x80\xAEtxt.exe", "file\\u202etxt.exe"},
        {"\xE2\x80\xAA\xE2\x80\xAB\xE2\x80\xAC\xE2\x80\xAD", "\\u202a\\u202b\\u202c\\u202d"},
        {"\xE2\x81\xA6i\xE2\x81\xA7j\xE2\x81\xA8k\xE2\x81\xA9", "\\u2066i\\u2067j\\u2068k\\u2069"},
        {"\xE2\x80\x8Emark\xE2\x80\x8F\xD8\x9C", "\\u200emark\\u200f\\u061c"},
        {"zero width\xE2\x80\x8B, dash\xE2\x80\x94", "zero width\xE2\x80\x8B, dash\xE2\x80\x94"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.line));
        EXPECT_EQ(text::clean_for_display(c.line), c.shown);
        EXPECT_EQ(text::needs_display_cleaning(c.line), c.shown != c.line);
        EXPECT_FALSE(text::needs_display_cleaning(c.shown)) << "cleaning once is enough";
    }
}

// The word-at-a-time check finds a control at every place of a line, next to
// any neighbour, and passes the bytes that only look like one to a word test.
TEST(CleanForDisplay, TheQuickCheckFindsAControlAtAnyPlace) {
    const std::string marks[] = {"\x1b", std::string(1, '\0'), "\x1f", "\x7f", "\xC2\x80", "\xE2\x80\xAE"};
    for (const std::string& mark : marks) {
        for (std::size_t at = 0; at <= 17; ++at) {
            const std::string line = std::string(at, 'a') + mark + std::string(17 - at, ' ');
            EXPECT_TRUE(text::needs_display_cleaning(line)) << testing::PrintToString(line);
        }
    }
    const std::string harmless[] = {std::string(40, ' '), std::string(40, '~'), std::string(20, '\t'),
                                    "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", "\xE2\x80\x94\xE2\x80\x94\xE2\x80\x94"};
    for (const std::string& line : harmless) EXPECT_FALSE(text::needs_display_cleaning(line)) << line;
}

TEST(CleanForDisplay, ManyUnfinishedSequencesStayVisible) {
    // Each of these starts a sequence that a scan to the end of the line
    // would have to refuse; only the bytes up to the next ESC are looked at.
    const std::string line = [] {
        std::string s;
        while (s.size() < 16 * 1024) s += "\x1b]\x1b[";
        return s;
    }();
    const std::string shown = text::clean_for_display(line);
    EXPECT_EQ(shown.size(), line.size() / 2 * 5);  // "\x1b]" and "\x1b[" of 5 bytes each
}

TEST(HasControlCharacter, FindsC0DelAndC1Only) {
    EXPECT_FALSE(text::has_control_character("/usr/bin/chromium"));
    EXPECT_FALSE(text::has_control_character("C:\\Program Files\\Caf\xC3\xA9 \xC2\xA0 \xE2\x80\xAE"));
    EXPECT_TRUE(text::has_control_character(std::string("/bin/x\0y", 8)));
    EXPECT_TRUE(text::has_control_character("/bin/x\ty"));
    EXPECT_TRUE(text::has_control_character("/bin/x\n"));
    EXPECT_TRUE(text::has_control_character("/bin/\x7f"));
    EXPECT_TRUE(text::has_control_character("/bin/\xC2\x9b"));
}

// A log entry is made from the cleaned line: tag, level and the trimming of
// the end all read what the window shows.
TEST(MakeLogEntry, ReadsTheCleanedLine) {
    struct Case {
        std::string line;
        std::string tag;
        std::string level;
        std::string text;
    };
    const Case cases[] = {
        {"\x1b[32m[Render]\x1b[0m ready", "Render", "info", "[Render] ready"},
        {"[Render] \x1b[31merror\x1b[0m: boom", "Render", "error", "[Render] error: boom"},
        {"[Ta\x1b[1mg] x", "Tag", "info", "[Tag] x"},
        {"done   \x1b[0m", "", "info", "done"},
        {"warn\x07\t", "", "warn", "warn\\x07"},
        {"[\xE2\x80\xAE" "gat] x", "\\u202egat", "info", "[\\u202egat] x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.line));
        const LogEntry entry = make_log_entry(c.line, false);
        EXPECT_EQ(entry.text, c.text);
        EXPECT_EQ(entry.tag, c.tag);
        EXPECT_EQ(entry.level, c.level);
    }
    EXPECT_EQ(make_log_entry("\x1b[0m  \x1b[K", false).text, "") << "nothing left to show";
}

// Cleaning makes a line longer (a control byte shows as four characters):
// what an entry keeps is bounded after it, and never ends inside a character.
TEST(MakeLogEntry, TheCleanedTextIsCutOnACharacterBoundary) {
    std::string euro_and_control;
    for (int i = 0; i < 3000; ++i) euro_and_control += "\xE2\x82\xAC\x01";
    struct Case {
        const char* what;
        std::string line;
        std::size_t kept;
    };
    const Case cases[] = {
        {"16,000 control bytes", std::string(16000, '\x01'), LOG_TEXT_LIMIT},
        // "aa", then euro signs and escapes: the bound falls in a euro sign.
        {"cut inside a character", "aa" + euro_and_control, LOG_TEXT_LIMIT - 2},
        {"just under the bound once cleaned", std::string(LOG_TEXT_LIMIT / 4, '\x01'), LOG_TEXT_LIMIT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const LogEntry entry = make_log_entry(c.line, false);
        EXPECT_EQ(entry.text.size(), c.kept);
        EXPECT_TRUE(text::is_valid_utf8(entry.text));
        EXPECT_TRUE(text::clean_for_display(c.line).starts_with(entry.text)) << "a prefix of the cleaned line";
    }
}

// Program messages quote outside text (error texts with paths, names) and
// are shown like server lines.
TEST(ProgramLogEntry, QuotedOutsideTextIsCleaned) {
    const LogEntry entry = program_log_entry(
        "info", "Figma plugin asked to start the server, but: sidecar missing: /tmp/\x1b[31mnode\xE2\x80\xAE\x01");
    EXPECT_EQ(entry.text, "Figma plugin asked to start the server, but: sidecar missing: /tmp/node\\u202e\\x01");
    EXPECT_EQ(entry.tag, "Server");
}

}
}
