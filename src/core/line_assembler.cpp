#include "line_assembler.h"

#include "text.h"

#include <cstdint>

namespace tessaro {
namespace {

// Cut point at or before `limit` that does not split a UTF-8 sequence.
std::size_t safe_cut(std::string_view bytes, std::size_t limit) {
    std::size_t cut = limit;
    for (int back = 0; back < 3 && cut > 0; ++back) {
        if ((static_cast<std::uint8_t>(bytes[cut]) & 0xC0) != 0x80) return cut;
        --cut;
    }
    return (static_cast<std::uint8_t>(bytes[cut]) & 0xC0) != 0x80 && cut > 0 ? cut : limit;
}

// Length of an unfinished UTF-8 sequence at the end of `bytes`: a lead byte
// followed by fewer continuation bytes than it announces. 0 when the end is
// complete or not UTF-8 at all (such bytes are replaced, never waited for).
std::size_t unfinished_tail(std::string_view bytes) {
    for (std::size_t back = 1; back <= 3 && back <= bytes.size(); ++back) {
        const auto byte = static_cast<std::uint8_t>(bytes[bytes.size() - back]);
        if ((byte & 0xC0) == 0x80) continue;
        const std::size_t needed = byte >= 0xF0 && byte <= 0xF4 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC2 ? 2 : 1;
        return byte < 0xC2 || byte > 0xF4 || needed <= back ? 0 : back;
    }
    return 0;
}

}

LineAssembler::LineAssembler(std::size_t max_line_bytes) : m_max_line_bytes(max_line_bytes == 0 ? 1 : max_line_bytes) {}

void LineAssembler::emit(std::string_view raw, const LineSink& sink) {
    if (raw.ends_with('\r')) raw.remove_suffix(1);
    // Most output is plain ASCII, which needs no copy to be valid text.
    if (text::is_ascii(raw)) {
        sink(raw);
        return;
    }
    sink(text::decode_utf8_lossy(raw));
}

void LineAssembler::feed(std::string_view bytes, const LineSink& sink) {
    while (!bytes.empty()) {
        const std::size_t lf = bytes.find('\n');
        if (lf == std::string_view::npos) {
            m_pending.append(bytes);
            break;
        }
        if (m_pending.empty()) {
            if (lf <= m_max_line_bytes) {
                emit(bytes.substr(0, lf), sink);
                bytes.remove_prefix(lf + 1);
                continue;
            }
            m_pending.append(bytes.substr(0, lf));
        } else {
            m_pending.append(bytes.substr(0, lf));
        }
        bytes.remove_prefix(lf + 1);
        // Complete line in m_pending; split it if it is over the limit.
        std::string_view line = m_pending;
        while (line.size() > m_max_line_bytes) {
            const std::size_t cut = safe_cut(line, m_max_line_bytes);
            emit(line.substr(0, cut), sink);
            line.remove_prefix(cut);
        }
        emit(line, sink);
        m_pending.clear();
    }
    // An unfinished line over the limit leaves in pieces now; the rest waits.
    while (m_pending.size() > m_max_line_bytes) {
        const std::size_t cut = safe_cut(m_pending, m_max_line_bytes);
        emit(std::string_view(m_pending).substr(0, cut), sink);
        m_pending.erase(0, cut);
    }
}

void LineAssembler::flush(const LineSink& sink) {
    if (m_pending.empty()) return;
    std::string pending = std::move(m_pending);
    m_pending.clear();
    emit(pending, sink);
}

void LineAssembler::flush_complete_characters(const LineSink& sink) {
    const std::size_t keep = unfinished_tail(m_pending);
    if (keep == m_pending.size()) return;
    std::string tail = m_pending.substr(m_pending.size() - keep);
    m_pending.resize(m_pending.size() - keep);
    flush(sink);
    m_pending = std::move(tail);
}

}
