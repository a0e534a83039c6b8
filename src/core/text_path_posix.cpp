#include "text.h"

namespace tessaro::text {

std::string path_to_display(const std::filesystem::path& path) {
    return decode_utf8_lossy(path.string());
}

}
