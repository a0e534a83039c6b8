#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace tessaro {

// Hands paths and web addresses to the system's default handlers. Never runs a
// shell command line: what is opened is exactly the path or address given.
class Opener {
public:
    virtual ~Opener() = default;
    // A folder opens in the file manager. The command surface hands over
    // folders only; the Linux opener refuses anything else as well.
    virtual std::expected<void, std::string> open_path(const std::filesystem::path& path) = 0;
    virtual std::expected<void, std::string> open_url(const std::string& url) = 0;
};

}
