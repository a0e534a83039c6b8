#include "file_io.h"

#include <system_error>

namespace tessaro {

bool metadata_readable(const std::filesystem::path& path) {
    std::error_code ec;
    (void)std::filesystem::status(path, ec);
    return !ec;
}

}
