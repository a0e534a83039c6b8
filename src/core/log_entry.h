#pragma once

#include "json.h"
#include <string>
#include <string_view>

namespace tessaro {

// One line of the log. JSON form: {"ts","level","tag","text"} in that order.
struct LogEntry {
    std::string ts;     // local time, "%H:%M:%S"
    std::string level;  // "info", "warn" or "error"
    std::string tag;
    std::string text;

    bool operator==(const LogEntry&) const = default;
};

Json to_json(const LogEntry& entry);

// The current local wall-clock time as "%H:%M:%S".
std::string clock_stamp();

// Classifies one output line (valid UTF-8) into a log entry stamped now.
LogEntry make_log_entry(std::string_view line, bool is_error);

// The tag of a line: the text between a leading "[" and the first "]".
std::string_view leading_tag(std::string_view text);

// The level that a line with that text, tag and error flag gets.
std::string_view classify_level(std::string_view text, std::string_view tag, bool is_error);

}
