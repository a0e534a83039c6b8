#pragma once

#include <nlohmann/json.hpp>

namespace tessaro {

// Every JSON value that crosses to the window keeps its keys in insertion
// order, so records read exactly as documented and relayed bodies unchanged.
using Json = nlohmann::ordered_json;

}
