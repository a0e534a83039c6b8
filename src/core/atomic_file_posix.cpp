#include "atomic_file.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <string>
#include <unistd.h>

namespace tessaro {
namespace {

std::string os_error(std::string_view what, int error) {
    return std::string(what) + ": " + std::strerror(error) + " (os error " + std::to_string(error) + ")";
}

constexpr std::size_t UNIQUE_PART = 6;  // letters and digits after the prefix
constexpr int CREATE_TRIES = 100;

// Six letters or digits, fresh for every try. Uniqueness, not secrecy: the
// file is created exclusively, so a name already taken is simply skipped.
std::string unique_part() {
    static constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    unsigned char bytes[UNIQUE_PART] = {};
    if (::getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
        static std::atomic<unsigned> counter{0};
        const auto seed = static_cast<unsigned>(::getpid()) * 2654435761u + counter.fetch_add(1) * 40503u +
                          static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count());
        for (std::size_t i = 0; i < UNIQUE_PART; ++i) bytes[i] = static_cast<unsigned char>(seed >> (i * 5));
    }
    std::string part;
    for (const unsigned char b : bytes) part.push_back(alphabet[b % (sizeof alphabet - 1)]);
    return part;
}

std::filesystem::path folder_of(const std::filesystem::path& target) {
    return target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
}

std::string temporary_prefix(const std::filesystem::path& target) {
    return "." + target.filename().string() + ".";
}

bool is_our_temporary_name(std::string_view name, std::string_view prefix) {
    if (name.size() != prefix.size() + UNIQUE_PART || !name.starts_with(prefix)) return false;
    for (const char c : name.substr(prefix.size())) {
        const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alnum) return false;
    }
    return true;
}

}

void remove_stale_temporaries(const std::filesystem::path& target) {
    const std::string prefix = temporary_prefix(target);
    std::error_code ec;
    std::filesystem::directory_iterator it(folder_of(target), ec);
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (!is_our_temporary_name(it->path().filename().string(), prefix)) continue;
        // Never follows a link, never touches a folder or anything special.
        std::error_code type_ec;
        if (!it->is_regular_file(type_ec) || it->is_symlink(type_ec)) continue;
        std::error_code remove_ec;
        std::filesystem::remove(it->path(), remove_ec);
    }
}

std::expected<void, std::string> write_file_atomically(const std::filesystem::path& target, std::string_view contents) {
    const std::filesystem::path folder = folder_of(target);
    // Writes of one target never overlap (one instance, one thread), so any
    // temporary file of it found now is a leftover of a write that died.
    remove_stale_temporaries(target);
    // Created with the mode of any new file of the user's, that is 0666 less
    // the umask: a user who keeps their files private keeps ours private too.
    std::string pattern;
    int fd = -1;
    for (int tries = 0; fd < 0 && tries < CREATE_TRIES; ++tries) {
        pattern = (folder / (temporary_prefix(target) + unique_part())).string();
        fd = ::open(pattern.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) return std::unexpected(os_error("could not create a temporary file", errno));

    const auto fail = [&](std::string_view what) {
        const int error = errno;
        ::close(fd);
        ::unlink(pattern.c_str());
        return std::unexpected(os_error(what, error));
    };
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
