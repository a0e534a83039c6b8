#include "file_io.h"

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace tessaro {

std::optional<std::string> read_whole_file(const std::filesystem::path& path, std::size_t limit) {
    // Without O_NONBLOCK, opening a FIFO in the file's place would wait for a
    // writer that never comes, and start-up with it. Only a regular file is read.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    // stdio rather than a stream: a read error must be a result here, and
    // libstdc++'s filebuf throws on one.
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(::fdopen(fd, "rb"), &std::fclose);
    if (!file) {
        ::close(fd);
        return std::nullopt;
    }
    std::string contents;
    char buffer[16 * 1024];
    std::size_t n;
    while ((n = std::fread(buffer, 1, std::min(sizeof buffer, limit + 1 - contents.size()), file.get())) > 0) {
        contents.append(buffer, n);
        if (contents.size() > limit) return std::nullopt;
    }
    if (std::ferror(file.get())) return std::nullopt;
    return contents;
}

}
