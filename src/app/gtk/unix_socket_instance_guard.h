#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace tessaro {

// Single instance without a session bus: GApplication then silently makes
// every start primary, so the primary also takes a per-user lock and listens
// on a socket beside it in the runtime folder; a later start that finds the
// lock taken sends its arguments and working folder there and ends.
// The primary reads each connection on the main loop without ever blocking
// it: only from a peer of this user, at most MESSAGE_CAP bytes, complete
// within MESSAGE_TIME_LIMIT, or the connection is dropped; connections are
// read side by side, so a slow one delays no other. At most MAX_CONNECTIONS
// are read at once; while at that bound, or when descriptors run short (fewer
// than DESCRIPTOR_HEADROOM left, or none at all), the guard stops accepting
// (connections wait in the listening backlog) instead of spinning, so a flood
// from a program of this user neither fills the descriptors a server start
// needs nor keeps the loop busy.
// Main thread only.
class UnixSocketInstanceGuard {
public:
    static constexpr std::size_t MESSAGE_CAP = 64 * 1024;
    static constexpr std::chrono::milliseconds MESSAGE_TIME_LIMIT{2000};
    static constexpr std::size_t MAX_CONNECTIONS = 8;
    // Left free for a server start: its four pipes, its process descriptor,
    // the requests to it and whatever the window opens meanwhile.
    static constexpr int DESCRIPTOR_HEADROOM = 32;
    // How long accepting rests after descriptors ran short, unless a
    // connection ends first.
    static constexpr std::chrono::milliseconds DESCRIPTOR_PAUSE{500};

    using Handler = std::function<void(std::vector<std::string> arguments)>;

    // Another instance holds the lock and has taken this start's arguments.
    struct Forwarded {};
    using Outcome = std::variant<std::unique_ptr<UnixSocketInstanceGuard>, Forwarded>;

    // Takes the lock named `name` (this process becomes the primary), or hands
    // argv and the working folder to the instance holding it. A holder that
    // has not taken them within HANDOFF_TIME_LIMIT is given up on, with
    // HANDOFF_NO_ANSWER_TEXT as the error.
    static std::expected<Outcome, std::string> acquire_or_forward(const std::string& name, int argc, char** argv);

    // Hands argv and the working folder to the instance holding the lock
    // named `name`, if one does; returns whether one did. Never takes the
    // lock and creates nothing: a start that only has something to tell a
    // running instance must not become one.
    static std::expected<bool, std::string> forward_if_running(const std::string& name, int argc, char** argv);

    ~UnixSocketInstanceGuard();
    UnixSocketInstanceGuard(const UnixSocketInstanceGuard&) = delete;
    UnixSocketInstanceGuard& operator=(const UnixSocketInstanceGuard&) = delete;

    // Starts answering on the main loop; each accepted start calls `handler`.
    void listen(Handler handler);

private:
    struct Reader;

    UnixSocketInstanceGuard(int lock_fd, int listen_fd, std::string socket_path);
    static int on_connection(int fd, unsigned condition, void* self);
    static int on_readable(int fd, unsigned condition, void* reader);
    static int on_pause_over(void* self);
    void resume_accepting();
    void start_reading(int client);
    // Ends a connection: hands a complete message over, or drops it.
    void finish(Reader* reader, bool complete);

    int m_lock_fd;
    int m_listen_fd;
    std::string m_socket_path;
    unsigned m_source = 0;  // 0 while accepting rests
    unsigned m_pause = 0;   // the end of a rest for want of descriptors
    Handler m_handler;
    std::list<std::unique_ptr<Reader>> m_readers;
};

}
