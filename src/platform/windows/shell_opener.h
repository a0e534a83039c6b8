#pragma once

#include "platform/opener.h"

namespace tessaro {

// ShellExecuteW with the "open" verb on exactly one path or https address:
// no parameters, never a command line, and nothing that names a program.
class ShellOpener final : public Opener {
public:
    std::expected<void, std::string> open_path(const std::filesystem::path& path) override;
    std::expected<void, std::string> open_url(const std::string& url) override;
};

}
