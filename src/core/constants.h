#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tessaro {

inline constexpr std::uint16_t SERVER_PORT = 3847;
inline constexpr std::size_t LOG_CAPACITY = 1000;
// How long the window stays hidden before its page is released (its web view
// and the engine's processes end); opening the window builds it again.
inline constexpr std::chrono::seconds PAGE_REST_DELAY{60};

inline constexpr std::string_view PRODUCT_NAME = "Tessaro";
inline constexpr std::string_view BUNDLE_IDENTIFIER = "com.vormant.tessaro";
inline constexpr std::string_view URL_SCHEME = "tessaro";

// How long a second start waits for the running instance to take its
// arguments before it gives up, says so on stderr and ends with a failure.
inline constexpr std::chrono::seconds HANDOFF_TIME_LIMIT{5};
inline constexpr std::string_view HANDOFF_NO_ANSWER_TEXT = "the running Tessaro did not answer within 5 seconds";

}
