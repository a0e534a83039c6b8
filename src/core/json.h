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

// Parses `text` as one JSON value. Returns a discarded value (is_discarded())
// when it is not JSON or nests arrays and objects deeper than MAX_JSON_DEPTH.
// The parser itself keeps its own stack, so the deep text never recurses here.
Json parse_json_within_depth(std::string_view text);

}
