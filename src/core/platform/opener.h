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
    // A folder opens in the file manager, a file with its default application.
    virtual std::expected<void, std::string> open_path(const std::filesystem::path& path) = 0;
    virtual std::expected<void, std::string> open_url(const std::string& url) = 0;
};

}
