#include "display_text.h"

#include <cstdint>
#include <cstring>

namespace tessaro::text {
namespace {

constexpr unsigned char ESC = 0x1B;
constexpr unsigned char BEL = 0x07;

unsigned char byte_at(std::string_view s, std::size_t i) {
    return i < s.size() ? static_cast<unsigned char>(s[i]) : 0;
}

bool in(unsigned char b, unsigned char low, unsigned char high) {
    return b >= low && b <= high;
}

// Length of the character at `i` when it is shown as an escape: a C0 control
// but the tab, DEL, a C1 control, or a bidirectional formatting character
// (ALM, LRM, RLM, the embeddings and overrides U+202A..U+202E and the isolates
// U+2066..U+2069). 0 for any other character. Only lead bytes can match, so
// this is exact at any position of valid UTF-8.
std::size_t shown_escaped(std::string_view s, std::size_t i) {
    const unsigned char b = byte_at(s, i);
    if ((b < 0x20 && b != '\t') || b == 0x7F) return 1;
    if (b < 0x80) return 0;
    const unsigned char b1 = byte_at(s, i + 1);
    if (b == 0xC2) return in(b1, 0x80, 0x9F) ? 2 : 0;
    if (b == 0xD8) return b1 == 0x9C ? 2 : 0;
    if (b != 0xE2) return 0;
    const unsigned char b2 = byte_at(s, i + 2);
    if (b1 == 0x80 && (b2 == 0x8E || b2 == 0x8F || in(b2, 0xAA, 0xAE))) return 3;
    if (b1 == 0x81 && in(b2, 0xA6, 0xA9)) return 3;
    return 0;
}

char32_t code_point(std::string_view s, std::size_t i, std::size_t len) {
    const auto b = [&](std::size_t k) { return static_cast<char32_t>(byte_at(s, i + k)); };
    if (len == 1) return b(0);
    if (len == 2) return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
}

void append_escape(std::string& out, char32_t cp) {
    static constexpr char hex[] = "0123456789abcdef";
    if (cp < 0x80) {
        out += "\\x";
    } else {
        out += "\\u";
        out += hex[(cp >> 12) & 0xF];
        out += hex[(cp >> 8) & 0xF];
    }
    out += hex[(cp >> 4) & 0xF];
    out += hex[cp & 0xF];
}

// End of the whole escape sequence that starts with the ESC at `i`, or 0 when
// none does (cut short or malformed). Scans only up to the first byte that
// ends or breaks the sequence, and no sequence starts inside the bytes a
// failed scan passed over (they hold no ESC), so the caller stays linear.
std::size_t escape_sequence_end(std::string_view s, std::size_t i) {
    const std::size_t n = s.size();
    std::size_t k = i + 1;
    if (k >= n) return 0;
    const unsigned char kind = byte_at(s, k++);
    switch (kind) {
    case '[':  // CSI: parameters, intermediates, one final byte
        while (k < n && in(byte_at(s, k), 0x30, 0x3F)) ++k;
        while (k < n && in(byte_at(s, k), 0x20, 0x2F)) ++k;
        return k < n && in(byte_at(s, k), 0x40, 0x7E) ? k + 1 : 0;
    case ']':  // OSC, DCS, SOS, PM, APC: a string up to BEL or ESC backslash
    case 'P':
    case 'X':
    case '^':
    case '_':
        for (; k < n; ++k) {
            const unsigned char c = byte_at(s, k);
            if (c == BEL) return k + 1;
            if (c == ESC) return byte_at(s, k + 1) == '\\' ? k + 2 : 0;
            if (c < 0x20 || c == 0x7F) return 0;
        }
        return 0;
    default:
        if (in(kind, 0x20, 0x2F)) {  // nF, such as a character set choice
            while (k < n && in(byte_at(s, k), 0x20, 0x2F)) ++k;
            return k < n && in(byte_at(s, k), 0x30, 0x7E) ? k + 1 : 0;
        }
        return in(kind, 0x30, 0x7E) ? k : 0;  // the two-byte forms
    }
}

}

bool has_control_character(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char b = byte_at(text, i);
        if (b < 0x20 || b == 0x7F) return true;
        if (b == 0xC2 && in(byte_at(text, i + 1), 0x80, 0x9F)) return true;
    }
    return false;
}

bool needs_display_cleaning(std::string_view text) {
    // Eight bytes at a time: every line of a flood passes here. A lane gets
    // its high bit when its byte is 0x80 or above, below 0x20, or DEL; a
    // borrow can mark more lanes, but only beside a lane that is marked by
    // right, and a marked word is checked byte by byte.
    constexpr std::uint64_t ones = 0x0101010101010101;
    constexpr std::uint64_t high = 0x8080808080808080;
    std::size_t pos = 0;
    const auto check_bytes = [&](std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to; ++i) {
            if (shown_escaped(text, i) != 0) return true;
        }
        return false;
    };
    for (; pos + sizeof(std::uint64_t) <= text.size(); pos += sizeof(std::uint64_t)) {
        std::uint64_t w;
        std::memcpy(&w, text.data() + pos, sizeof w);
        const std::uint64_t marked = (w | (w - 0x20 * ones) | ((w ^ (0x7F * ones)) - ones)) & high;
        if (marked != 0 && check_bytes(pos, pos + sizeof w)) return true;
    }
    return check_bytes(pos, text.size());
}

void clean_for_display(std::string_view text, std::string& out) {
    out.clear();
    out.reserve(text.size());
    std::size_t i = 0;
    std::size_t run = 0;  // start of the plain bytes not yet copied
    while (i < text.size()) {
        if (byte_at(text, i) == ESC) {
            out.append(text.substr(run, i - run));
            if (const std::size_t end = escape_sequence_end(text, i); end != 0) {
                i = end;
            } else {
                append_escape(out, ESC);
                ++i;
            }
            run = i;
            continue;
        }
        const std::size_t len = shown_escaped(text, i);
        if (len == 0) {
            ++i;
            continue;
        }
        out.append(text.substr(run, i - run));
        append_escape(out, code_point(text, i, len));
        i += len;
        run = i;
    }
    out.append(text.substr(run));
}

std::string clean_for_display(std::string_view text) {
    std::string out;
    clean_for_display(text, out);
    return out;
}

}
