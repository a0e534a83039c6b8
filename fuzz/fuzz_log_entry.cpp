// Classification of one output line into a log entry: any line the output
// watcher can hand over (valid UTF-8 after decoding), either stream.
//
// Input: byte 0 bit 0 is the error flag, the rest is the raw line.
//
// Invariants:
// - text is the decoded line minus trailing Unicode white space, cleaned for
//   display (escape sequences removed, other controls and bidirectional
//   formatting characters as visible escapes), minus white space that the
//   cleaning uncovered at the end; no such character is left in it;
// - tag is the text between a leading "[" and the first "]", else empty;
// - level follows the documented rule order, checked against a separate
//   reading of the rules with its own lower-casing of the keywords' letters;
// - the stamp looks like HH:MM:SS and the JSON form has the four keys in order.

#include "display_text.h"
#include "fuzz_support.h"
#include "log_entry.h"
#include "text.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

using namespace tessaro;

// The keywords are ASCII; the only other characters whose lower-case form
// holds one of their letters alone is KELVIN SIGN (k, in "blocked").
std::string lower_for_keywords(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x84 &&
            static_cast<unsigned char>(text[i + 2]) == 0xAA) {
            out += 'k';
            i += 2;
        } else {
            out += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        }
    }
    return out;
}

std::string expected_level(const std::string& text, const std::string& tag, bool is_error) {
    if (is_error) return "error";
    if (tag.rfind("UNCAUGHT", 0) == 0 || tag.rfind("UNHANDLED", 0) == 0) return "error";
    const std::string lower = lower_for_keywords(text);
    const auto has = [&](const char* word) { return lower.find(word) != std::string::npos; };
    if (has("error")) return "error";
    if (has("warn") || has("failed") || has("blocked") || has("timeout")) return "warn";
    return "info";
}

// Checked byte by byte, apart from the cleaning's own word-at-a-time check.
bool holds_hidden_character(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if ((c < 0x20 && c != '\t') || c == 0x7F) return true;
        const std::string_view rest = text.substr(i);
        if (c == 0xC2 && rest.size() > 1 && static_cast<unsigned char>(rest[1]) <= 0x9F) return true;
        for (const std::string_view bidi : {"\xD8\x9C", "\xE2\x80\x8E", "\xE2\x80\x8F", "\xE2\x80\xAA", "\xE2\x80\xAB",
                                            "\xE2\x80\xAC", "\xE2\x80\xAD", "\xE2\x80\xAE", "\xE2\x81\xA6", "\xE2\x81\xA7",
                                            "\xE2\x81\xA8", "\xE2\x81\xA9"}) {
            if (rest.starts_with(bidi)) return true;
        }
    }
    return false;
}

bool is_stamp(const std::string& ts) {
    if (ts.size() != 8 || ts[2] != ':' || ts[5] != ':') return false;
    for (const std::size_t i : {0u, 1u, 3u, 4u, 6u, 7u}) {
        if (ts[i] < '0' || ts[i] > '9') return false;
    }
    return ts.substr(0, 2) < "24" && ts.substr(3, 2) < "60" && ts.substr(6, 2) <= "60";
}

}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const bool is_error = (data[0] & 1) != 0;
    const std::string line =
        text::decode_utf8_lossy(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
    FUZZ_CHECK(text::is_valid_utf8(line));

    const LogEntry entry = make_log_entry(line, is_error);

    // Text: the cleaned line; what was cut at the end is white space; what
    // stays does not end in white space and hides nothing.
    const std::string shown = text::clean_for_display(text::trim_end(line));
    FUZZ_CHECK(shown.starts_with(entry.text));
    FUZZ_CHECK(text::trim(std::string_view(shown).substr(entry.text.size())).empty());
    FUZZ_CHECK(text::trim_end(entry.text) == entry.text);
    FUZZ_CHECK(text::is_valid_utf8(entry.text));
    FUZZ_CHECK(!holds_hidden_character(entry.text));
    FUZZ_CHECK(text::needs_display_cleaning(text::trim_end(line)) == (shown != text::trim_end(line)));
    if (!holds_hidden_character(line)) FUZZ_CHECK(line.starts_with(entry.text));

    // Tag.
    std::string tag;
    if (!entry.text.empty() && entry.text[0] == '[') {
        const std::size_t close = entry.text.find(']', 1);
        if (close != std::string::npos) tag = entry.text.substr(1, close - 1);
    }
    FUZZ_CHECK(entry.tag == tag);
    FUZZ_CHECK(leading_tag(entry.text) == tag);

    // Level.
    FUZZ_CHECK(entry.level == expected_level(entry.text, entry.tag, is_error));
    FUZZ_CHECK(classify_level(entry.text, entry.tag, is_error) == entry.level);

    FUZZ_CHECK(is_stamp(entry.ts));
    const Json json = to_json(entry);
    FUZZ_CHECK(json.size() == 4);
    FUZZ_CHECK(json.begin().key() == "ts");
    const std::string dumped = json.dump();
    FUZZ_CHECK(Json::parse(dumped, nullptr, false) == json);
    return 0;
}
