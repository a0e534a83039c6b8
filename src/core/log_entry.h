#pragma once

#include "json.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tessaro {

// One line of the log. JSON form: {"ts","level","tag","text"} in that order,
// then "seq" once the entry is stored.
struct LogEntry {
    std::string ts;     // local time, "%H:%M:%S"
    std::string level;  // "info", "warn" or "error"
    std::string tag;
    std::string text;
    // Given by the log buffer when the entry is stored, counting up from 1 for
    // the life of the program (a clear does not reset it); 0 until then. Two
    // identical lines in the same second differ only here, so the page merges
    // its backlog with pushed entries on this number.
    std::uint64_t seq = 0;

    bool operator==(const LogEntry&) const = default;
};

Json to_json(const LogEntry& entry);

// The current local wall-clock time as "%H:%M:%S".
std::string clock_stamp();
// The same without a copy: valid on this thread until its next call.
std::string_view clock_stamp_view();

// The longest text an entry keeps, in bytes. The output is cut into lines of
// at most 16 KiB before cleaning; cleaning can make a line longer (a control
// byte becomes a four-character escape), so the cleaned text is cut again,
// on a character boundary.
inline constexpr std::size_t LOG_TEXT_LIMIT = 16 * 1024;

// Classifies one output line (valid UTF-8) into a log entry stamped now.
LogEntry make_log_entry(std::string_view line, bool is_error);
// The same into `entry`, whose strings keep their storage; seq becomes 0.
void fill_log_entry(LogEntry& entry, std::string_view line, bool is_error);

// The tag of a line: the text between a leading "[" and the first "]".
std::string_view leading_tag(std::string_view text);

// The level that a line with that text, tag and error flag gets. The
// keywords match in any letter case, folded as text::fold_case_for_matching
// folds them.
std::string_view classify_level(std::string_view text, std::string_view tag, bool is_error);

}
