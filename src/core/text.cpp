#include "text.h"

#include <array>
#include <cstdint>
#include <cstring>

namespace tessaro::text {
namespace {

constexpr std::string_view replacement_character = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence starting at `pos`, or the length of the
// maximal invalid subpart (at least 1) negated, per the Unicode "substitution
// of maximal subparts" practice.
int sequence_length(std::string_view s, std::size_t pos) {
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
    const std::uint8_t lead = byte(pos);
    if (lead < 0x80) return 1;
    int needed = 0;
    std::uint8_t low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        needed = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        needed = 2;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        needed = 3;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return -1;
    }
    int taken = 1;
    for (int i = 0; i < needed; ++i) {
        const std::size_t at = pos + 1 + static_cast<std::size_t>(i);
        if (at >= s.size()) return -taken;
        const std::uint8_t b = byte(at);
        const std::uint8_t lo = (i == 0) ? low : 0x80;
        const std::uint8_t hi = (i == 0) ? high : 0xBF;
        if (b < lo || b > hi) return -taken;
        ++taken;
    }
    return taken;
}

// Decodes the valid sequence of `len` bytes at `pos`.
char32_t decode_at(std::string_view s, std::size_t pos, int len) {
    const auto byte = [&](std::size_t i) { return static_cast<char32_t>(static_cast<std::uint8_t>(s[i])); };
    switch (len) {
    case 1: return byte(pos);
    case 2: return ((byte(pos) & 0x1F) << 6) | (byte(pos + 1) & 0x3F);
    case 3: return ((byte(pos) & 0x0F) << 12) | ((byte(pos + 1) & 0x3F) << 6) | (byte(pos + 2) & 0x3F);
    default:
        return ((byte(pos) & 0x07) << 18) | ((byte(pos + 1) & 0x3F) << 12) | ((byte(pos + 2) & 0x3F) << 6) |
               (byte(pos + 3) & 0x3F);
    }
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}

std::string decode_utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        // Copy runs of ASCII quickly; floods of log output are mostly ASCII.
        std::size_t run = pos;
        while (run < bytes.size() && static_cast<std::uint8_t>(bytes[run]) < 0x80) ++run;
        if (run > pos) {
            out.append(bytes.substr(pos, run - pos));
            pos = run;
            continue;
        }
        const int len = sequence_length(bytes, pos);
        if (len > 0) {
            out.append(bytes.substr(pos, static_cast<std::size_t>(len)));
            pos += static_cast<std::size_t>(len);
        } else {
            out.append(replacement_character);
            pos += static_cast<std::size_t>(-len);
        }
    }
    return out;
}

bool is_ascii(std::string_view bytes) {
    // Eight bytes at a time: every line of a flood passes here.
    constexpr std::uint64_t high_bits = 0x8080808080808080;
    std::size_t pos = 0;
    for (; pos + sizeof(std::uint64_t) <= bytes.size(); pos += sizeof(std::uint64_t)) {
        std::uint64_t word;
        std::memcpy(&word, bytes.data() + pos, sizeof word);
        if ((word & high_bits) != 0) return false;
    }
    for (; pos < bytes.size(); ++pos) {
        if (static_cast<std::uint8_t>(bytes[pos]) >= 0x80) return false;
    }
    return true;
}

bool is_valid_utf8(std::string_view bytes) {
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        const int len = sequence_length(bytes, pos);
        if (len <= 0) return false;
        pos += static_cast<std::size_t>(len);
    }
    return true;
}

std::string_view trim_end(std::string_view text) {
    std::size_t end = text.size();
    while (end > 0) {
        // Step back to the start of the last code point.
        std::size_t start = end - 1;
        while (start > 0 && (static_cast<std::uint8_t>(text[start]) & 0xC0) == 0x80 && end - start < 4) --start;
        const int len = sequence_length(text, start);
        if (len <= 0 || start + static_cast<std::size_t>(len) != end) break;
        if (!is_white_space(decode_at(text, start, len))) break;
        end = start;
    }
    return text.substr(0, end);
}

std::string_view trim(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        const int len = sequence_length(text, begin);
        if (len <= 0 || !is_white_space(decode_at(text, begin, len))) break;
        begin += static_cast<std::size_t>(len);
    }
    return trim_end(text.substr(begin));
}

std::string fold_case_for_matching(std::string_view text) {
    std::string out;
    fold_case_for_matching(text, out);
    return out;
}

void fold_case_for_matching(std::string_view text, std::string& out) {
    out.clear();
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c >= 'A' && c <= 'Z') {
            out.push_back(static_cast<char>(c - 'A' + 'a'));
        } else if (text.substr(i, 3) == "\xE2\x84\xAA") {
            // KELVIN SIGN lower-cases to the ASCII letter k.
            out.push_back('k');
            i += 2;
        } else {
            out.push_back(c);
        }
    }
}

std::string encode_utf8(char32_t cp) {
    std::string out;
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
    return out;
}

}
