#include "windows_secure_random.h"

#include "win32_text.h"

#include <windows.h>
#include <bcrypt.h>

namespace tessaro {

std::expected<void, std::string> WindowsSecureRandom::fill(std::span<std::byte> out) {
    const NTSTATUS status = ::BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(out.data()),
                                              static_cast<ULONG>(out.size()), BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (status < 0) return std::unexpected(win32::error_text("BCryptGenRandom", static_cast<unsigned long>(status)));
    return {};
}

}
