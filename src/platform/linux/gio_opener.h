#pragma once

#include "platform/opener.h"

namespace tessaro {

// GIO's default handlers: a file URI built from the path, or the web address.
class GioOpener final : public Opener {
public:
    std::expected<void, std::string> open_path(const std::filesystem::path& path) override;
    std::expected<void, std::string> open_url(const std::string& url) override;
};

}
