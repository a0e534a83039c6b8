#include "unix_socket_instance_guard.h"

#include "constants.h"

#include <glib-unix.h>
#include <glib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace tessaro {
namespace {

constexpr char ACK = '\x06';

std::string errno_text(const char* call) {
    const int code = errno;
    return std::string(call) + ": " + std::strerror(code) + " (os error " + std::to_string(code) + ")";
}

std::expected<sockaddr_un, std::string> socket_address(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof(address.sun_path)) return std::unexpected("socket path too long: " + path);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return address;
}

bool write_all(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// A second start: connect (the primary takes the lock a moment before it
// listens, so retry briefly), send "cwd\0arg0\0arg1\0...", wait for the ack.
// Everything together takes at most `limit`: a primary that is stuck or
// stopped must not hold this start forever.
std::expected<void, std::string> forward(const std::string& socket_path, int argc, char** argv,
                                         std::chrono::milliseconds limit) {
    auto address = socket_address(socket_path);
    if (!address) return std::unexpected(address.error());
    std::string message;
    char* cwd = g_get_current_dir();
    message += cwd;
    g_free(cwd);
    message.push_back('\0');
    for (int i = 0; i < argc; ++i) {
        message += argv[i];
        message.push_back('\0');
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    const auto time_left = [&] {
        return std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
    };
    while (time_left().count() > 0) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return std::unexpected(errno_text("socket"));
        // Connect, send and receive each give up when the time is over.
        const auto left = time_left();
        timeval timeout{.tv_sec = static_cast<time_t>(left.count() / 1000000),
                        .tv_usec = static_cast<suseconds_t>(left.count() % 1000000)};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) == 0) {
            char ack = 0;
            const bool sent = write_all(fd, message) && ::shutdown(fd, SHUT_WR) == 0 && ::recv(fd, &ack, 1, 0) == 1;
            ::close(fd);
            if (sent && ack == ACK) return {};
            return std::unexpected(std::string(HANDOFF_NO_ANSWER_TEXT));
        }
        ::close(fd);
        std::this_thread::sleep_for(std::min<std::chrono::microseconds>(std::chrono::milliseconds(40), time_left()));
    }
    return std::unexpected(std::string(HANDOFF_NO_ANSWER_TEXT));
}

}

std::expected<UnixSocketInstanceGuard::Outcome, std::string> UnixSocketInstanceGuard::acquire_or_forward(
    const std::string& name, int argc, char** argv) {
    // Without XDG_RUNTIME_DIR GLib answers the cache folder, which is still per user.
    const std::string dir = g_get_user_runtime_dir();
    const std::string lock_path = dir + "/" + name + ".lock";
    const std::string socket_path = dir + "/" + name + ".sock";

    const int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock_fd < 0) return std::unexpected(errno_text("open") + ": " + lock_path);
    if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
        const bool held = errno == EWOULDBLOCK;
        const std::string why = errno_text("flock");
        ::close(lock_fd);
        if (!held) return std::unexpected(why + ": " + lock_path);
        if (auto sent = forward(socket_path, argc, argv, HANDOFF_TIME_LIMIT); !sent) {
            return std::unexpected(sent.error());
        }
        return Outcome{Forwarded{}};
    }

    auto address = socket_address(socket_path);
    if (!address) {
        ::close(lock_fd);
        return std::unexpected(address.error());
    }
    // The lock proves no live instance owns a socket left at this path.
    ::unlink(socket_path.c_str());
    const int listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listen_fd < 0 || ::bind(listen_fd, reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) != 0 ||
        ::listen(listen_fd, 16) != 0) {
        const std::string why = errno_text(listen_fd < 0 ? "socket" : "bind/listen");
        if (listen_fd >= 0) ::close(listen_fd);
        ::close(lock_fd);
        return std::unexpected(why + ": " + socket_path);
    }
    ::chmod(socket_path.c_str(), 0600);
    return Outcome{std::unique_ptr<UnixSocketInstanceGuard>(new UnixSocketInstanceGuard(lock_fd, listen_fd, socket_path))};
}

UnixSocketInstanceGuard::UnixSocketInstanceGuard(int lock_fd, int listen_fd, std::string socket_path)
    : m_lock_fd(lock_fd), m_listen_fd(listen_fd), m_socket_path(std::move(socket_path)) {}

UnixSocketInstanceGuard::~UnixSocketInstanceGuard() {
    if (m_source != 0) g_source_remove(m_source);
    ::unlink(m_socket_path.c_str());
    ::close(m_listen_fd);
    ::close(m_lock_fd);
}

void UnixSocketInstanceGuard::listen(Handler handler) {
    m_handler = std::move(handler);
    m_source = g_unix_fd_add(m_listen_fd, G_IO_IN,
                             reinterpret_cast<GUnixFDSourceFunc>(&UnixSocketInstanceGuard::on_connection), this);
}

int UnixSocketInstanceGuard::on_connection(int fd, unsigned, void* data) {
    auto* self = static_cast<UnixSocketInstanceGuard*>(data);
    const int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return G_SOURCE_CONTINUE;
    // Only this user can reach the socket, but a stuck client must not freeze
    // the window: give the whole message a short deadline.
    timeval limit{.tv_sec = 1, .tv_usec = 0};
    ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    std::string message;
    char buffer[4096];
    bool complete = false;
    while (message.size() < (1u << 20)) {
        const ssize_t n = ::recv(client, buffer, sizeof(buffer), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        if (n == 0) {
            complete = true;
            break;
        }
        message.append(buffer, static_cast<std::size_t>(n));
    }
    std::vector<std::string> fields;
    if (complete) {
        std::size_t start = 0;
        for (std::size_t end; (end = message.find('\0', start)) != std::string::npos; start = end + 1) {
            fields.emplace_back(message, start, end - start);
        }
    }
    if (!fields.empty()) {
        (void)write_all(client, std::string(1, ACK));
        ::close(client);
        fields.erase(fields.begin());  // the working folder, which nothing uses
        try {
            if (self->m_handler) self->m_handler(std::move(fields));
        } catch (...) {
            // A fault in one hand-over must not end the listening.
        }
    } else {
        ::close(client);
    }
    return G_SOURCE_CONTINUE;
}

}
