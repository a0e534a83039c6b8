#include "linux_secure_random.h"

#include <cerrno>
#include <cstring>
#include <sys/random.h>

namespace tessaro {

std::expected<void, std::string> LinuxSecureRandom::fill(std::span<std::byte> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(std::string("getrandom: ") + std::strerror(errno));
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

}
