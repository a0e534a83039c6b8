#pragma once

#include "platform/secure_random.h"

namespace tessaro {

// The system's preferred generator through BCryptGenRandom.
class WindowsSecureRandom final : public SecureRandom {
public:
    std::expected<void, std::string> fill(std::span<std::byte> out) override;
};

}
