#pragma once

#include <nlohmann/json.hpp>

#include <string_view>

namespace tessaro {

// Every JSON value that crosses to the window keeps its keys in insertion
// order, so records read exactly as documented and relayed bodies unchanged.
using Json = nlohmann::ordered_json;

// Copying, comparing and encoding a JSON value recurse once per level of
// nesting, so a value nested deeply enough overflows the stack. Text from
// outside is read with this bound; anything nested deeper counts as not JSON.
inline constexpr int MAX_JSON_DEPTH = 256;

// Whether no array or object in `text` opens more than `max_depth` levels
// deep. One pass over the bytes that builds nothing; brackets inside strings
// (escapes respected) do not count. For text that is JSON this is exactly its
// nesting depth; for other text the answer does not matter, since the parse
// that follows refuses it.
bool json_nesting_within(std::string_view text, int max_depth);

// Parses `text` as one JSON value. Returns a discarded value (is_discarded())
// when it is not JSON or nests arrays and objects deeper than MAX_JSON_DEPTH.
// Linear in the length of the text: the nesting is checked first, and the
// parser keeps its own stack, so deep text never recurses here.
Json parse_json_within_depth(std::string_view text);

}
