#pragma once

#include "platform/secure_random.h"

namespace tessaro {

// getrandom(2): the kernel's generator, blocking only until it is seeded.
class LinuxSecureRandom final : public SecureRandom {
public:
    std::expected<void, std::string> fill(std::span<std::byte> out) override;
};

}
