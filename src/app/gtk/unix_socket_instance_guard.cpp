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
#include <sys/resource.h>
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

// Whether a new descriptor numbered `fd` leaves fewer than `headroom` free:
// descriptors are handed out lowest first, so every one below it is taken.
bool descriptors_short(int fd, int headroom) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return false;
    return static_cast<rlim_t>(fd) + static_cast<rlim_t>(headroom) >= limit.rlim_cur;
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

std::expected<bool, std::string> UnixSocketInstanceGuard::forward_if_running(const std::string& name, int argc,
                                                                             char** argv) {
    const std::string socket_path = std::string(g_get_user_runtime_dir()) + "/" + name + ".sock";
    auto address = socket_address(socket_path);
    if (!address) return std::unexpected(address.error());
    // One knock, without the lock: even a shared lock taken for a moment
    // would turn a primary starting right then into a second start.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(errno_text("socket"));
    const bool listening = ::connect(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) == 0;
    const int code = errno;
    ::close(fd);
    if (!listening) {
        // No socket, or one left behind by an instance that is gone.
        if (code == ENOENT || code == ECONNREFUSED) return false;
        errno = code;
        return std::unexpected(errno_text("connect") + ": " + socket_path);
    }
    if (auto sent = forward(socket_path, argc, argv, HANDOFF_TIME_LIMIT); !sent) return std::unexpected(sent.error());
    return true;
}

// One connection being read: its bytes so far and the source that wakes
// when more arrive or its time is over.
struct UnixSocketInstanceGuard::Reader {
    UnixSocketInstanceGuard* guard = nullptr;
    int fd = -1;
    GSource* source = nullptr;
    gint64 deadline = 0;  // on GLib's monotonic clock
    std::string bytes;
};

UnixSocketInstanceGuard::UnixSocketInstanceGuard(int lock_fd, int listen_fd, std::string socket_path)
    : m_lock_fd(lock_fd), m_listen_fd(listen_fd), m_socket_path(std::move(socket_path)) {}

UnixSocketInstanceGuard::~UnixSocketInstanceGuard() {
    for (const auto& reader : m_readers) {
        g_source_destroy(reader->source);
        g_source_unref(reader->source);
        ::close(reader->fd);
    }
    if (m_source != 0) g_source_remove(m_source);
    if (m_pause != 0) g_source_remove(m_pause);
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
    for (;;) {
        // At the bound: the rest wait in the backlog until a reader ends.
        if (self->m_readers.size() >= MAX_CONNECTIONS) {
            self->m_source = 0;
            return G_SOURCE_REMOVE;
        }
        const int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        const bool short_of_descriptors =
            (client < 0 && (errno == EMFILE || errno == ENFILE)) ||
            (client >= 0 && descriptors_short(client, DESCRIPTOR_HEADROOM));
        if (short_of_descriptors) {
            // The connection would stay ready and wake the loop at once:
            // rest instead, until a reader ends or the pause is over.
            if (client >= 0) ::close(client);
            self->m_source = 0;
            if (self->m_pause == 0) {
                self->m_pause = g_timeout_add(static_cast<guint>(DESCRIPTOR_PAUSE.count()),
                                              &UnixSocketInstanceGuard::on_pause_over, self);
            }
            return G_SOURCE_REMOVE;
        }
        if (client < 0) {
            if (errno == EINTR) continue;
            break;  // none waiting any more
        }
        // The socket's folder and mode keep other users out, but not in
        // every set-up (the mode is set only after the bind): ask the kernel
        // who is calling.
        ucred peer{};
        socklen_t size = sizeof peer;
        if (::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != ::geteuid()) {
            ::close(client);
            continue;
        }
        self->start_reading(client);
    }
    return G_SOURCE_CONTINUE;
}

int UnixSocketInstanceGuard::on_pause_over(void* data) {
    auto* self = static_cast<UnixSocketInstanceGuard*>(data);
    self->m_pause = 0;
    self->resume_accepting();
    return G_SOURCE_REMOVE;
}

void UnixSocketInstanceGuard::resume_accepting() {
    if (m_source != 0 || !m_handler) return;
    if (m_pause != 0) {
        g_source_remove(m_pause);
        m_pause = 0;
    }
    m_source = g_unix_fd_add(m_listen_fd, G_IO_IN,
                             reinterpret_cast<GUnixFDSourceFunc>(&UnixSocketInstanceGuard::on_connection), this);
}

void UnixSocketInstanceGuard::start_reading(int client) {
    auto reader = std::make_unique<Reader>();
    reader->guard = this;
    reader->fd = client;
    reader->deadline =
        g_get_monotonic_time() + std::chrono::duration_cast<std::chrono::microseconds>(MESSAGE_TIME_LIMIT).count();
    reader->source = g_unix_fd_source_new(client, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR));
    g_source_set_callback(reader->source,
                          G_SOURCE_FUNC(reinterpret_cast<GUnixFDSourceFunc>(&UnixSocketInstanceGuard::on_readable)),
                          reader.get(), nullptr);
    // Also wakes when the time is over, with no input at all.
    g_source_set_ready_time(reader->source, reader->deadline);
    g_source_attach(reader->source, nullptr);
    m_readers.push_back(std::move(reader));
}

int UnixSocketInstanceGuard::on_readable(int fd, unsigned, void* data) {
    auto* reader = static_cast<Reader*>(data);
    UnixSocketInstanceGuard* self = reader->guard;
    // Takes what has arrived and never waits for more: the loop goes on, and
    // comes back here when the next bytes are there.
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n > 0) {
            if (reader->bytes.size() + static_cast<std::size_t>(n) > MESSAGE_CAP) {
                self->finish(reader, false);
                return G_SOURCE_REMOVE;
            }
            reader->bytes.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        if (n == 0) {
            self->finish(reader, true);
            return G_SOURCE_REMOVE;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        self->finish(reader, false);
        return G_SOURCE_REMOVE;
    }
    if (g_get_monotonic_time() >= reader->deadline) {
        self->finish(reader, false);
        return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
}

void UnixSocketInstanceGuard::finish(Reader* reader, bool complete) {
    std::vector<std::string> fields;
    if (complete) {
        std::size_t start = 0;
        for (std::size_t end; (end = reader->bytes.find('\0', start)) != std::string::npos; start = end + 1) {
            fields.emplace_back(reader->bytes, start, end - start);
        }
    }
    // The connection is fresh and has sent nothing back yet: the one byte
    // goes into its empty buffer without waiting.
    if (!fields.empty()) (void)::send(reader->fd, &ACK, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    g_source_destroy(reader->source);
    g_source_unref(reader->source);
    ::close(reader->fd);
    m_readers.remove_if([reader](const std::unique_ptr<Reader>& r) { return r.get() == reader; });
    // A place and a descriptor are free again.
    resume_accepting();
    if (fields.empty()) return;
    fields.erase(fields.begin());  // the working folder, which nothing uses
    try {
        if (m_handler) m_handler(std::move(fields));
    } catch (...) {
        // A fault in one hand-over must not end the listening.
    }
}

}
