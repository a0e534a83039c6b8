#include "atomic_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <string>
#include <unistd.h>

namespace tessaro {
namespace {

std::string os_error(std::string_view what, int error) {
    return std::string(what) + ": " + std::strerror(error) + " (os error " + std::to_string(error) + ")";
}

}

std::expected<void, std::string> write_file_atomically(const std::filesystem::path& target, std::string_view contents) {
    const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
    std::string pattern = (folder / ("." + target.filename().string() + ".XXXXXX")).string();
    const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) return std::unexpected(os_error("could not create a temporary file", errno));

    const auto fail = [&](std::string_view what) {
        const int error = errno;
        ::close(fd);
        ::unlink(pattern.c_str());
        return std::unexpected(os_error(what, error));
    };
    // mkostemp creates the file 0600; settings are not secret, so give it the
    // usual permissions of a user file.
    if (::fchmod(fd, 0644) != 0) return fail("could not set permissions");
    std::size_t written = 0;
    while (written < contents.size()) {
        const ssize_t n = ::write(fd, contents.data() + written, contents.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail("could not write");
        }
        written += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) return fail("could not flush to disk");
    if (::close(fd) != 0) {
        const int error = errno;
        ::unlink(pattern.c_str());
        return std::unexpected(os_error("could not close", error));
    }
    if (::rename(pattern.c_str(), target.c_str()) != 0) {
        const int error = errno;
        ::unlink(pattern.c_str());
        return std::unexpected(os_error("could not replace " + target.string(), error));
    }
    // Make the rename itself durable.
    const int dir_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd >= 0) {
        ::fsync(dir_fd);
        ::close(dir_fd);
    }
    return {};
}

}
