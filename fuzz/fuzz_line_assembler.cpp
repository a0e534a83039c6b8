// The server's output stream: any bytes, cut into chunks anywhere.
//
// Input: byte 0 picks the line cap (small caps reach the splitting paths),
// bytes 1-2 seed the chunk cuts, the rest is the stream.
//
// Invariants:
// - the lines do not depend on how the stream is cut into chunks: one chunk,
//   a cut at every byte and cuts chosen from the seed all give the same lines;
// - every line is valid UTF-8 without a line feed, and never longer than the
//   cap allows (each raw byte of a piece turns into at most three);
// - for valid UTF-8 without carriage returns (and a cap of at least one
//   character) nothing is lost or added: the lines put together are the
//   stream without its line feeds;
// - each piece of a long valid line ends on a character boundary and fills
//   the cap up to less than one character.

#include "fuzz_support.h"
#include "line_assembler.h"
#include "text.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using namespace tessaro;

std::vector<std::string> assemble(std::string_view stream, std::size_t cap, const std::vector<std::size_t>& cuts) {
    std::vector<std::string> lines;
    const LineAssembler::LineSink sink = [&](std::string_view line) { lines.emplace_back(line); };
    LineAssembler assembler(cap);
    std::size_t from = 0;
    for (const std::size_t cut : cuts) {
        assembler.feed(stream.substr(from, cut - from), sink);
        from = cut;
    }
    assembler.feed(stream.substr(from), sink);
    assembler.flush(sink);
    FUZZ_CHECK(!assembler.has_pending());
    return lines;
}

}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    const std::size_t cap = data[0] == 0 ? LineAssembler::default_max_line_bytes : data[0] % 24 + 1;
    std::uint32_t seed = static_cast<std::uint32_t>(data[1]) << 8 | data[2];
    const std::string_view stream(reinterpret_cast<const char*>(data) + 3, size - 3);

    const std::vector<std::string> whole = assemble(stream, cap, {});

    std::vector<std::size_t> every_byte;
    for (std::size_t i = 1; i < stream.size(); ++i) every_byte.push_back(i);
    FUZZ_CHECK(assemble(stream, cap, every_byte) == whole);

    std::vector<std::size_t> seeded;
    for (std::size_t at = 0; at < stream.size();) {
        seed = seed * 1103515245u + 12345u;
        at += 1 + (seed >> 16) % 17;
        if (at < stream.size()) seeded.push_back(at);
    }
    FUZZ_CHECK(assemble(stream, cap, seeded) == whole);

    for (const std::string& line : whole) {
        FUZZ_CHECK(text::is_valid_utf8(line));
        FUZZ_CHECK(line.find('\n') == std::string::npos);
        FUZZ_CHECK(line.size() <= 3 * cap);
    }

    // A cap under four bytes may have to cut inside a character; the real cap
    // is far larger, so the exact checks hold from four bytes on.
    if (cap >= 4 && text::is_valid_utf8(stream) && stream.find('\r') == std::string_view::npos) {
        std::string joined;
        for (const std::string& line : whole) {
            FUZZ_CHECK(line.size() <= cap);
            joined += line;
        }
        std::string expected(stream);
        std::erase(expected, '\n');
        FUZZ_CHECK(joined == expected);

        // A piece shorter than the cap is a line's end, or the cap fell inside
        // a character (its bytes then open the next piece).
        const auto stream_lines = [&] {
            std::vector<std::string> out;
            std::size_t start = 0;
            for (std::size_t i = 0; i <= stream.size(); ++i) {
                if (i == stream.size() || stream[i] == '\n') {
                    out.emplace_back(stream.substr(start, i - start));
                    start = i + 1;
                }
            }
            if (!out.empty() && out.back().empty()) out.pop_back();
            return out;
        }();
        std::size_t piece = 0;
        for (const std::string& original : stream_lines) {
            std::size_t covered = 0;
            do {
                FUZZ_CHECK(piece < whole.size());
                const std::string& got = whole[piece++];
                FUZZ_CHECK(original.compare(covered, got.size(), got) == 0);
                covered += got.size();
                if (covered < original.size()) FUZZ_CHECK(got.size() + 3 >= cap && !got.empty());
            } while (covered < original.size());
        }
        FUZZ_CHECK(piece == whole.size());
    }
    return 0;
}
