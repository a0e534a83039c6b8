#pragma once

#include "instance_identity.h"
#include "unique_handle.h"

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace tessaro {

// One Tessaro per user and session: the first start owns a named mutex and,
// right after taking it, the first instance of a named pipe, both named from
// the account's SID and the session id and open to that account only. A
// later start checks that the pipe is served by a process of its own account
// and session, lets that process come to the foreground, sends its arguments
// and working folder, waits for the acknowledgement (within a time limit)
// and ends.
//
// The primary serves later starts on the guard's own thread with overlapped
// I/O: every client has one total deadline and a size cap on its message, so
// a client that connects and sends nothing, or too much, is dropped without
// holding up the others; a fresh instance always waits for the next client.
class NamedPipeInstanceGuard {
public:
    struct Forwarded {};
    struct Handover {
        std::vector<std::string> arguments;
        std::string working_folder;
    };
    // Runs on the guard's thread and must not block: the acknowledgement is
    // sent once it returns, so taking a hand-over means keeping it.
    using Receiver = std::function<void(Handover)>;

    // The largest message a later start may send (a command line is at most
    // 32767 UTF-16 units; this leaves room for its JSON form).
    static constexpr std::size_t MAX_MESSAGE_BYTES = 256 * 1024;
    // How long a later start's whole exchange may take once connected.
    static constexpr std::chrono::milliseconds CLIENT_LIMIT{2000};

    // `key` and this process's account and session name the mutex and the pipe.
    static std::expected<std::variant<std::unique_ptr<NamedPipeInstanceGuard>, Forwarded>, std::string>
    acquire_or_forward(std::string_view key, const std::vector<std::string>& arguments,
                       const std::filesystem::path& working_folder, std::chrono::milliseconds limit);

    ~NamedPipeInstanceGuard();
    NamedPipeInstanceGuard(const NamedPipeInstanceGuard&) = delete;
    NamedPipeInstanceGuard& operator=(const NamedPipeInstanceGuard&) = delete;

    // Starts answering later starts. An error when this start could not
    // claim the pipe (another program created it first): later starts then
    // cannot reach this instance, and the caller must say so.
    std::expected<void, std::string> listen(Receiver receiver, std::chrono::milliseconds client_limit = CLIENT_LIMIT);

    static std::wstring mutex_name(std::string_view key, const InstanceIdentity& identity);
    static std::wstring pipe_name(std::string_view key, const InstanceIdentity& identity);

    // A later start's side: hands `handover` to whoever serves `pipe`, if it
    // runs as `as`'s account in `as`'s session. Exposed for tests, which
    // pretend to be another account or session.
    static std::expected<void, std::string> forward(const std::wstring& pipe, const Handover& handover,
                                                    std::chrono::milliseconds limit, const InstanceIdentity& as);

    // What a later start sends: its arguments and working folder, and how the
    // primary reads it back. Exposed for tests.
    static std::string encode(const Handover& handover);
    static std::optional<Handover> decode(std::string_view message);

private:
    NamedPipeInstanceGuard(std::wstring pipe, win32::UniqueHandle mutex, OwnerOnlySecurity security);
    void serve(std::chrono::milliseconds client_limit);

    std::wstring m_pipe;
    win32::UniqueHandle m_mutex;
    OwnerOnlySecurity m_security;
    win32::UniqueHandle m_first;  // the first instance, made with the mutex
    std::string m_claim_error;    // why there is none
    win32::UniqueHandle m_stop;
    Receiver m_receiver;
    std::thread m_thread;
};

}
