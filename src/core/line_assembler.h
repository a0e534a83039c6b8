#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace tessaro {

// Turns one output stream's byte chunks into lines. A line is cut at each LF
// (a CR before it goes too) and decoded as UTF-8 with U+FFFD for invalid
// bytes. A line that arrives split over several chunks is put back together;
// a piece without a line end waits for the rest until flush(), and a line
// longer than max_line_bytes is emitted in pieces of that size, so a stream
// without line ends cannot grow memory without bound.
class LineAssembler {
public:
    static constexpr std::size_t default_max_line_bytes = 16 * 1024;

    explicit LineAssembler(std::size_t max_line_bytes = default_max_line_bytes);

    using LineSink = std::function<void(std::string_view line)>;

    void feed(std::string_view bytes, const LineSink& sink);
    // Emits a waiting piece without a line end as a line of its own.
    void flush(const LineSink& sink);
    // The same while the stream is still open: the last bytes of a character
    // whose rest has not arrived yet stay behind for the next feed, so a pause
    // in the middle of a character does not turn it into replacement marks.
    void flush_complete_characters(const LineSink& sink);
    bool has_pending() const { return !m_pending.empty(); }

private:
    void emit(std::string_view raw, const LineSink& sink);

    std::size_t m_max_line_bytes;
    std::string m_pending;
};

}
