#include "file_io.h"

#include <algorithm>
#include <cerrno>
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

std::error_code copy_into_new_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    const auto failed = [] { return std::error_code(errno, std::generic_category()); };
    const int in = ::open(from.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (in < 0) return failed();
    struct Closer {
        int fd;
        ~Closer() {
            if (fd >= 0) ::close(fd);
        }
    } in_closer{in};
    struct stat info {};
    if (::fstat(in, &info) != 0) return failed();
    if (!S_ISREG(info.st_mode)) return std::make_error_code(std::errc::invalid_argument);
    // The kernel takes the umask off, as for any file the user makes.
    const mode_t mode = (info.st_mode & 0111) != 0 ? 0777 : 0666;
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (out < 0) return failed();
    Closer out_closer{out};
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return failed();
        if (n == 0) break;
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(out, buffer + done, static_cast<std::size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) return failed();
            done += w;
        }
    }
    out_closer.fd = -1;
    if (::close(out) != 0) return failed();
    return {};
}

}
