#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>

namespace tessaro {

// Cryptographically strong random bytes seeded by the operating system.
class SecureRandom {
public:
    virtual ~SecureRandom() = default;
    virtual std::expected<void, std::string> fill(std::span<std::byte> out) = 0;
};

}
