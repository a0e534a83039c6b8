#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tessaro {

inline constexpr std::uint16_t SERVER_PORT = 3847;
inline constexpr std::size_t LOG_CAPACITY = 1000;

inline constexpr std::string_view PRODUCT_NAME = "Tessaro";
inline constexpr std::string_view BUNDLE_IDENTIFIER = "com.vormant.tessaro";
inline constexpr std::string_view URL_SCHEME = "tessaro";

}
