#include "linux_process_launcher.h"

#include "proc_tree.h"
#include "systemd_scope.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <atomic>
#include <future>
#include <unordered_set>
#include <linux/close_range.h>
#include <poll.h>
#include <sched.h>
#include <pthread.h>
#include <time.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

extern char** environ;

namespace tessaro {
namespace {

constexpr std::size_t READ_CHUNK_BYTES = 256 * 1024;
// A server that writes one line per call would wake a reader once per line.
// After a read that did not fill the buffer, output gathers this long before
// the next read: many lines per wake-up, no delay anyone sees.
constexpr auto GATHER_TIME = std::chrono::microseconds(1500);
// Room for what a flooding server writes while output gathers (and while the
// watcher is busy), so its writes do not block on a full pipe.
constexpr int PIPE_BYTES = 1024 * 1024;
constexpr std::size_t CHILD_STACK_BYTES = 64 * 1024;

std::string errno_text(std::string_view what, int error) {
    return std::string(what) + ": " + std::strerror(error) + " (os error " + std::to_string(error) + ")";
}

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : m_fd(fd) {}
    Fd(Fd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            m_fd = std::exchange(other.m_fd, -1);
        }
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return m_fd; }
    explicit operator bool() const { return m_fd >= 0; }
    void reset() {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd = -1;
};

std::expected<std::pair<Fd, Fd>, std::string> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno_text("pipe", errno));
    return std::pair{Fd(fds[0]), Fd(fds[1])};
}

int pidfd_open(pid_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

// Shared by the handle (kill) and the event stream (wait): the process
// descriptor never refers to a recycled pid, so a late kill cannot hit a
// stranger.
//
// The child leads a process group of its own, so whatever it starts (the real
// server starts a browser) can be ended with it. Until the child is reaped,
// its pid, and so the group's id, cannot name anyone else.
struct ProcessIdentity {
    pid_t pid = -1;
    Fd pidfd;
    std::atomic<bool> reaped{false};
};

// A process started by the child may have left its group (a browser often
// makes a session of its own) or be about to start more. Everything below
// the child is stopped first, so that no one forks or reaps while the tree is
// read again, then all of it is killed at once. Bounded: a tree that keeps
// changing after a few readings is killed as far as it was seen.
constexpr int TREE_READINGS = 8;

void kill_tree(const ProcessIdentity& identity) {
    const auto root = static_cast<std::uint32_t>(identity.pid);
    ::syscall(SYS_pidfd_send_signal, identity.pidfd.get(), SIGSTOP, nullptr, 0);
    std::unordered_set<std::uint32_t> stopped;
    for (int reading = 0; reading < TREE_READINGS; ++reading) {
        bool fresh = false;
        for (const std::uint32_t member : process_tree("/proc", root, root)) {
            if (member == root || !stopped.insert(member).second) continue;
            ::kill(static_cast<pid_t>(member), SIGSTOP);
            fresh = true;
        }
        if (!fresh) break;
    }
    for (const std::uint32_t member : stopped) ::kill(static_cast<pid_t>(member), SIGKILL);
    ::kill(-identity.pid, SIGKILL);
}

class LinuxChildProcess final : public ChildProcess {
public:
    LinuxChildProcess(std::shared_ptr<ProcessIdentity> identity, Fd stdin_write)
        : m_identity(std::move(identity)), m_stdin(std::move(stdin_write)) {}

    int pid() const override { return m_identity->pid; }

    std::expected<void, std::string> kill() override {
        if (!m_identity->reaped.load()) kill_tree(*m_identity);
        if (::syscall(SYS_pidfd_send_signal, m_identity->pidfd.get(), SIGKILL, nullptr, 0) != 0) {
            if (errno == ESRCH) return {};  // already ended
            return std::unexpected(errno_text("kill", errno));
        }
        return {};
    }

private:
    std::shared_ptr<ProcessIdentity> m_identity;
    Fd m_stdin;  // held open for the child's life and never written
};

class LinuxChildEvents final : public ChildEvents {
public:
    LinuxChildEvents(std::shared_ptr<ProcessIdentity> identity, Fd out, Fd err)
        : m_identity(std::move(identity)), m_out(std::move(out)), m_err(std::move(err)) {
        ::fcntl(m_out.get(), F_SETFL, O_NONBLOCK);
        ::fcntl(m_err.get(), F_SETFL, O_NONBLOCK);
    }

    std::optional<ChildEvent> next(std::chrono::milliseconds wait) override {
        if (!std::exchange(m_pipes_grown, true)) {
            // On the reading thread, not in the spawn: growing a pipe
            // allocates its buffer. Best effort: the system may cap the size,
            // and the default still works.
            for (const Fd* fd : {&m_out, &m_err}) ::fcntl(fd->get(), F_SETPIPE_SZ, PIPE_BYTES);
        }
        for (;;) {
            if (!m_queue.empty()) {
                ChildEvent event = std::move(m_queue.front());
                m_queue.pop_front();
                return event;
            }
            if (m_finished) return std::nullopt;
            if (m_exited) {
                finish();
                continue;
            }
            if (std::exchange(m_gather, false)) {
                const timespec pause{0, std::chrono::duration_cast<std::chrono::nanoseconds>(GATHER_TIME).count()};
                ::nanosleep(&pause, nullptr);
            }
            pollfd fds[3];
            nfds_t count = 0;
            int out_index = -1, err_index = -1;
            if (m_out) {
                out_index = static_cast<int>(count);
                fds[count++] = pollfd{m_out.get(), POLLIN, 0};
            }
            if (m_err) {
                err_index = static_cast<int>(count);
                fds[count++] = pollfd{m_err.get(), POLLIN, 0};
            }
            const int pid_index = static_cast<int>(count);
            fds[count++] = pollfd{m_identity->pidfd.get(), POLLIN, 0};

            // A negative wait is no limit, as for poll itself.
            const int ready = ::poll(fds, count, wait.count() < 0 ? -1 : static_cast<int>(wait.count()));
            if (ready < 0) {
                if (errno == EINTR) continue;
                return ChildErrorReport{errno_text("could not wait for the server's output", errno)};
            }
            if (ready == 0) return ChildIdle{};
            // Output first, so whatever the child wrote before it ended is
            // delivered before its termination report.
            if (out_index >= 0 && fds[out_index].revents != 0) read_some(m_out, OutputStream::Stdout);
            if (err_index >= 0 && fds[err_index].revents != 0) read_some(m_err, OutputStream::Stderr);
            if (fds[pid_index].revents != 0) m_exited = true;
        }
    }

private:
    // One read per ready stream per round keeps stdout and stderr interleaved fairly.
    void read_some(Fd& fd, OutputStream stream) {
        const ssize_t n = ::read(fd.get(), m_buffer.data(), m_buffer.size());
        if (n > 0) {
            // A chunk holds only what was read, not the whole read buffer.
            m_queue.push_back(OutputChunk{stream, std::string(m_buffer.data(), static_cast<std::size_t>(n))});
            if (static_cast<std::size_t>(n) < m_buffer.size()) m_gather = true;
        } else if (n == 0) {
            fd.reset();
        } else if (errno != EAGAIN && errno != EINTR) {
            m_queue.push_back(ChildErrorReport{errno_text("could not read the server's output", errno)});
            fd.reset();
        }
    }

    // The process has ended: take what is left in the pipes without waiting
    // for their other ends (a grandchild may hold them), reap, report.
    void finish() {
        for (Fd* fd : {&m_out, &m_err}) {
            const OutputStream stream = fd == &m_out ? OutputStream::Stdout : OutputStream::Stderr;
            while (*fd) {
                const std::size_t before = m_queue.size();
                read_some(*fd, stream);
                if (m_queue.size() == before && *fd) break;  // EAGAIN: drained
            }
            fd->reset();
        }
        // What the child started in its group ends with it, while the
        // unreaped child still keeps the group's id from being reused.
        ::kill(-m_identity->pid, SIGKILL);
        siginfo_t info{};
        int rc;
        do {
            rc = ::waitid(P_PIDFD, static_cast<id_t>(m_identity->pidfd.get()), &info, WEXITED);
        } while (rc != 0 && errno == EINTR);
        m_identity->reaped.store(true);
        if (rc != 0) {
            m_queue.push_back(ChildErrorReport{errno_text("could not wait for the server", errno)});
            m_queue.push_back(ChildTerminated{std::nullopt});
        } else if (info.si_code == CLD_EXITED) {
            m_queue.push_back(ChildTerminated{info.si_status});
        } else {
            m_queue.push_back(ChildTerminated{std::nullopt});
        }
        m_finished = true;
    }

    std::shared_ptr<ProcessIdentity> m_identity;
    Fd m_out;
    Fd m_err;
    std::deque<ChildEvent> m_queue;
    std::vector<char> m_buffer = std::vector<char>(READ_CHUNK_BYTES);
    bool m_gather = false;  // the last read did not fill the buffer
    bool m_pipes_grown = false;
    bool m_exited = false;
    bool m_finished = false;
};

// Everything the child needs, prepared before fork: after it, only
// async-signal-safe calls are allowed.
struct PreparedCommand {
    std::string program;
    std::vector<std::string> argument_storage;
    std::vector<std::string> environment_storage;
    std::vector<char*> argv;
    std::vector<char*> envp;
};

PreparedCommand prepare(const SpawnRequest& request) {
    PreparedCommand command;
    command.program = request.program.string();
    command.argument_storage.push_back(command.program);
    for (const auto& argument : request.arguments) command.argument_storage.push_back(argument);
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view variable(*entry);
        const std::string_view name = variable.substr(0, variable.find('='));
        bool replaced = false;
        for (const auto& [added, value] : request.environment_additions) {
            if (added == name) replaced = true;
        }
        if (!replaced) command.environment_storage.emplace_back(variable);
    }
    for (const auto& [name, value] : request.environment_additions) {
        command.environment_storage.push_back(name + "=" + value);
    }
    for (auto& argument : command.argument_storage) command.argv.push_back(argument.data());
    command.argv.push_back(nullptr);
    for (auto& variable : command.environment_storage) command.envp.push_back(variable.data());
    command.envp.push_back(nullptr);
    return command;
}

// Everything the child does between clone and exec. It shares our memory
// while this thread waits (CLONE_VM | CLONE_VFORK), so it only makes raw
// system calls, writes nothing of ours, and ends in exec or exit.
struct ChildStart {
    const PreparedCommand* command;
    int stdin_read, stdout_write, stderr_write;
    int report_write;  // gets errno when the exec fails; closes on exec
    pid_t parent;
    std::vector<int> reset_signals;  // back to their default action
};

// ThreadSanitizer takes a child that shares our memory for a forked copy of
// this process and then refuses to start threads here; under it the child
// gets a copy of the memory instead, which costs time but behaves the same.
#if defined(__SANITIZE_THREAD__)
constexpr int CHILD_CLONE_FLAGS = SIGCHLD;
#else
constexpr int CHILD_CLONE_FLAGS = CLONE_VM | CLONE_VFORK | SIGCHLD;
#endif

// Sanitizers would instrument code that runs on a borrowed stack in a process
// that is not yet itself.
#define TESSARO_CHILD_CODE __attribute__((no_sanitize("address", "thread", "undefined")))

TESSARO_CHILD_CODE void fail(ChildStart* start, int error) {
    ::syscall(SYS_write, start->report_write, &error, sizeof error);
    ::syscall(SYS_exit, 127);
}

TESSARO_CHILD_CODE int exec_child(void* data) {
    auto* start = static_cast<ChildStart*>(data);
    if (::syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) fail(start, errno);
    if (::syscall(SYS_getppid) != start->parent) ::syscall(SYS_exit, 127);  // the parent is already gone
    if (::syscall(SYS_setpgid, 0, 0) != 0) fail(start, errno);
    if (::syscall(SYS_dup3, start->stdin_read, 0, 0) < 0 || ::syscall(SYS_dup3, start->stdout_write, 1, 0) < 0 ||
        ::syscall(SYS_dup3, start->stderr_write, 2, 0) < 0) {
        fail(start, errno);
    }
    // Nothing else of ours survives the exec.
    ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
    // All zero is the default action with no flags and an empty mask in the
    // kernel's layout on every architecture.
    const unsigned long default_action[4] = {};
    for (const int signal_number : start->reset_signals) {
        ::syscall(SYS_rt_sigaction, signal_number, default_action, nullptr, _NSIG / 8);
    }
    const unsigned long no_signals[1] = {};
    ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, no_signals, nullptr, _NSIG / 8);
    const long result = ::syscall(SYS_execve, start->command->program.c_str(), start->command->argv.data(),
                                  start->command->envp.data());
    fail(start, result < 0 ? errno : ENOEXEC);
    return 127;
}

#undef TESSARO_CHILD_CODE

// Signals the child must not inherit a handler of ours for, nor keep ignored.
std::vector<int> signals_to_reset() {
    std::vector<int> reset = {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD};
    for (int signal_number = 1; signal_number < SIGRTMIN; ++signal_number) {
        struct sigaction current {};
        if (signal_number == SIGKILL || signal_number == SIGSTOP) continue;
        if (::sigaction(signal_number, nullptr, &current) != 0) continue;
        if (current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN) reset.push_back(signal_number);
    }
    return reset;
}

std::expected<SpawnedChild, std::string> spawn_now(const SpawnRequest& request) {
    const PreparedCommand command = prepare(request);
    auto in = make_pipe();
    if (!in) return std::unexpected(in.error());
    auto out = make_pipe();
    if (!out) return std::unexpected(out.error());
    auto err = make_pipe();
    if (!err) return std::unexpected(err.error());
    auto report = make_pipe();
    if (!report) return std::unexpected(report.error());

    ChildStart start{.command = &command,
                     .stdin_read = in->first.get(),
                     .stdout_write = out->second.get(),
                     .stderr_write = err->second.get(),
                     .report_write = report->second.get(),
                     .parent = ::getpid(),
                     .reset_signals = signals_to_reset()};
    // A child that shares our memory must not run our signal handlers before
    // its exec: everything stays blocked until it has reset them.
    sigset_t all, previous;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    // Sharing the memory (as vfork does) spares copying the page tables of a
    // large program, which is most of what a fork costs; this thread waits
    // until the child has called exec or failed. The parent-death signal
    // still follows this long-lived thread.
    std::vector<char> stack(CHILD_STACK_BYTES);
    const pid_t pid = ::clone(&exec_child, stack.data() + stack.size(), CHILD_CLONE_FLAGS, &start);
    const int clone_error = errno;
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (pid < 0) return std::unexpected(errno_text("clone", clone_error));
    in->first.reset();
    out->second.reset();
    err->second.reset();
    report->second.reset();

    // Nothing to read (the end closed on exec) or the child's errno.
    int child_errno = 0;
    ssize_t n;
    do {
        n = ::read(report->first.get(), &child_errno, sizeof child_errno);
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(sizeof child_errno)) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return std::unexpected(std::string(std::strerror(child_errno)) + " (os error " + std::to_string(child_errno) +
                               ")");
    }

    auto identity = std::make_shared<ProcessIdentity>();
    identity->pid = pid;
    identity->pidfd = Fd(pidfd_open(pid));
    if (!identity->pidfd) {
        const int error = errno;
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        return std::unexpected(errno_text("pidfd_open", error));
    }
    SpawnedChild child;
    child.handle = std::make_unique<LinuxChildProcess>(identity, std::move(in->second));
    child.events = std::make_unique<LinuxChildEvents>(identity, std::move(out->first), std::move(err->first));
    return child;
}

}

std::expected<SpawnedChild, std::string> LinuxProcessLauncher::spawn(const SpawnRequest& request) {
    auto promise = std::make_shared<std::promise<std::expected<SpawnedChild, std::string>>>();
    auto result = promise->get_future();
    if (!m_spawner.post([promise, &request] {
            auto child = spawn_now(request);
            // Best effort: without a user manager the process group alone
            // holds what the child starts.
            if (child) (void)place_in_transient_scope(child->handle->pid());
            promise->set_value(std::move(child));
        })) {
        return std::unexpected("the program is shutting down");
    }
    return result.get();
}

}
