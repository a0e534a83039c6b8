// Reading outside JSON (/health answers): the one-pass nesting check that
// runs before the parse, on any bytes.
//
// Input: byte 0 picks the depth bound (1 to 16, so short inputs reach past
// it), the rest is the text.
//
// Invariants, against a separate reading of the text by the JSON library:
// - for text that is JSON, the check passes exactly when the value's nesting
//   depth, counted on the parsed value, is within the bound;
// - parse_json_within_depth gives the library's own value when that is
//   within MAX_JSON_DEPTH, and a discarded value for text that is not JSON.

#include "fuzz_support.h"
#include "json.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace {

using namespace tessaro;

// Levels of arrays and objects, counted on the value itself. Inputs are
// short (libFuzzer's default length), so the recursion stays shallow.
int nesting_depth(const Json& value) {
    if (!value.is_structured()) return 0;
    int deepest = 0;
    for (const Json& member : value) deepest = std::max(deepest, nesting_depth(member));
    return deepest + 1;
}

}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const int bound = 1 + (data[0] & 0x0F);
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);

    const Json reference = Json::parse(text.begin(), text.end(), nullptr, false);
    const bool within = json_nesting_within(text, bound);
    if (!reference.is_discarded()) {
        FUZZ_CHECK(within == (nesting_depth(reference) <= bound));
    }

    const Json parsed = parse_json_within_depth(text);
    if (reference.is_discarded()) {
        FUZZ_CHECK(parsed.is_discarded());
    } else if (nesting_depth(reference) <= MAX_JSON_DEPTH) {
        FUZZ_CHECK(!parsed.is_discarded());
        FUZZ_CHECK(parsed == reference);
    } else {
        FUZZ_CHECK(parsed.is_discarded());
    }
    return 0;
}
