#include "log_entry.h"

#include "display_text.h"
#include "text.h"

#include <array>
#include <ctime>
#include <type_traits>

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
    return std::string(clock_stamp_view());
}

std::string_view clock_stamp_view() {
    const std::time_t now = std::time(nullptr);
    // A flood stamps many lines within one second; format once per second per
    // thread. Plain bytes, no destructor: at a thread's end the Windows
    // runtime frees thread-local storage before it runs the destructors of
    // what lives there, and a watcher thread ends at every stop.
    struct Stamp {
        std::time_t second = -1;
        std::size_t size = 0;
        std::array<char, 16> text{};
    };
    static_assert(std::is_trivially_destructible_v<Stamp>);
    thread_local Stamp cached;
    if (now != cached.second) {
        std::tm local{};
        localtime_r(&now, &local);
        cached.size = std::strftime(cached.text.data(), cached.text.size(), "%H:%M:%S", &local);
        cached.second = now;
    }
    return {cached.text.data(), cached.size};
}

std::string_view leading_tag(std::string_view text) {
    if (!text.starts_with('[')) return {};
    const std::size_t close = text.find(']', 1);
    if (close == std::string_view::npos) return {};
    return text.substr(1, close - 1);
}

namespace {

constexpr std::string_view KELVIN_SIGN = "\xE2\x84\xAA";

// Whether `word` (lower-case ASCII letters) starts at `pos`, in any letter
// case, as text::fold_case_for_matching would match it: KELVIN SIGN counts as
// a k. Matching in place spares a folded copy of every line.
bool has_word_at(std::string_view text, std::size_t pos, std::string_view word) {
    for (const char letter : word) {
        if (pos < text.size() && (text[pos] | 0x20) == letter) {
            ++pos;
        } else if (letter == 'k' && text.substr(pos, KELVIN_SIGN.size()) == KELVIN_SIGN) {
            pos += KELVIN_SIGN.size();
        } else {
            return false;
        }
    }
    return true;
}

}

std::string_view classify_level(std::string_view text, std::string_view tag, bool is_error) {
    if (is_error) return "error";
    if (tag.starts_with("UNCAUGHT") || tag.starts_with("UNHANDLED")) return "error";
    // One pass for all five words: a flood classifies every line it prints.
    // "error" anywhere wins, so the scan goes on past a warning word.
    bool warn = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        switch (text[i] | 0x20) {
            case 'e':
                if (has_word_at(text, i, "error")) return "error";
                break;
            case 'w': warn = warn || has_word_at(text, i, "warn"); break;
            case 'f': warn = warn || has_word_at(text, i, "failed"); break;
            case 'b': warn = warn || has_word_at(text, i, "blocked"); break;
            case 't': warn = warn || has_word_at(text, i, "timeout"); break;
            default: break;
        }
    }
    return warn ? "warn" : "info";
}

void fill_log_entry(LogEntry& entry, std::string_view line, bool is_error) {
    const std::string_view trimmed = text::trim_end(line);
    if (text::needs_display_cleaning(trimmed)) {
        // The window and its Copy show what is stored, so the stored text is
        // the cleaned one. A sequence removed at the end may uncover spaces.
        text::clean_for_display(trimmed, entry.text);
        if (entry.text.size() > LOG_TEXT_LIMIT) {
            std::size_t cut = LOG_TEXT_LIMIT;
            while (cut > 0 && (static_cast<unsigned char>(entry.text[cut]) & 0xC0) == 0x80) --cut;
            entry.text.resize(cut);
        }
        entry.text.resize(text::trim_end(entry.text).size());
    } else {
        entry.text.assign(trimmed);
    }
    entry.tag.assign(leading_tag(entry.text));
    entry.level.assign(classify_level(entry.text, entry.tag, is_error));
    entry.ts.assign(clock_stamp_view());
    entry.seq = 0;
}

LogEntry make_log_entry(std::string_view line, bool is_error) {
    LogEntry entry;
    fill_log_entry(entry, line, is_error);
    return entry;
}

}
