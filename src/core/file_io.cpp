#include "file_io.h"

#include <cstdio>
#include <memory>
#include <system_error>

namespace tessaro {

bool metadata_readable(const std::filesystem::path& path) {
    std::error_code ec;
    (void)std::filesystem::status(path, ec);
    return !ec;
}

std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
    // stdio rather than a stream: a read error (a folder opened as a file)
    // must be a result here, and libstdc++'s filebuf throws on one.
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!file) return std::nullopt;
    std::string contents;
    char buffer[16 * 1024];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file.get())) > 0) contents.append(buffer, n);
    if (std::ferror(file.get())) return std::nullopt;
    return contents;
}

}
