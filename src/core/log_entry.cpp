#include "log_entry.h"

#include "text.h"

#include <array>
#include <ctime>

namespace tessaro {

Json to_json(const LogEntry& entry) {
    Json j;
    j["ts"] = entry.ts;
    j["level"] = entry.level;
    j["tag"] = entry.tag;
    j["text"] = entry.text;
    if (entry.seq != 0) j["seq"] = entry.seq;
    return j;
}

std::string clock_stamp() {
    const std::time_t now = std::time(nullptr);
    // A flood stamps many lines within one second; format once per second per thread.
    thread_local std::time_t cached_second = -1;
    thread_local std::string cached_stamp;
    if (now == cached_second) return cached_stamp;
    std::tm local{};
    localtime_r(&now, &local);
    std::array<char, 16> buffer{};
    const std::size_t n = std::strftime(buffer.data(), buffer.size(), "%H:%M:%S", &local);
    cached_second = now;
    cached_stamp.assign(buffer.data(), n);
    return cached_stamp;
}

std::string_view leading_tag(std::string_view text) {
    if (!text.starts_with('[')) return {};
    const std::size_t close = text.find(']', 1);
    if (close == std::string_view::npos) return {};
    return text.substr(1, close - 1);
}

std::string_view classify_level(std::string_view text, std::string_view tag, bool is_error) {
    if (is_error) return "error";
    if (tag.starts_with("UNCAUGHT") || tag.starts_with("UNHANDLED")) return "error";
    // One buffer per thread: a flood classifies every line it prints.
    thread_local std::string folded;
    text::fold_case_for_matching(text, folded);
    const auto contains = [&](std::string_view word) { return folded.find(word) != std::string::npos; };
    if (contains("error")) return "error";
    if (contains("warn") || contains("failed") || contains("blocked")) return "warn";
    if (contains("timeout")) return "warn";
    return "info";
}

LogEntry make_log_entry(std::string_view line, bool is_error) {
    LogEntry entry;
    entry.text = std::string(text::trim_end(line));
    entry.tag = std::string(leading_tag(entry.text));
    entry.level = std::string(classify_level(entry.text, entry.tag, is_error));
    entry.ts = clock_stamp();
    return entry;
}

}
