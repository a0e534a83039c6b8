#pragma once

#include "unique_handle.h"

#include <chrono>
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

// One Tessaro per user: the first start owns a per-user named mutex and
// listens on a per-user named pipe; a later start sends its arguments and
// working folder down the pipe, waits for the acknowledgement (within a time
// limit) and ends.
class NamedPipeInstanceGuard {
public:
    struct Forwarded {};
    struct Handover {
        std::vector<std::string> arguments;
        std::string working_folder;
    };
    // Runs on the guard's own thread; returns once the hand-over is dealt with
    // (the acknowledgement is sent after it returns).
    using Receiver = std::function<void(Handover)>;

    // `key` names the mutex and the pipe, with the user's name added.
    static std::expected<std::variant<std::unique_ptr<NamedPipeInstanceGuard>, Forwarded>, std::string>
    acquire_or_forward(std::string_view key, const std::vector<std::string>& arguments,
                       const std::filesystem::path& working_folder, std::chrono::milliseconds limit);

    ~NamedPipeInstanceGuard();
    NamedPipeInstanceGuard(const NamedPipeInstanceGuard&) = delete;
    NamedPipeInstanceGuard& operator=(const NamedPipeInstanceGuard&) = delete;

    // Starts answering later starts.
    void listen(Receiver receiver);

    // The names for a key, for this user.
    static std::wstring mutex_name(std::string_view key);
    static std::wstring pipe_name(std::string_view key);

    // What a later start sends: its arguments and working folder, and how the
    // primary reads it back. Exposed for tests.
    static std::string encode(const Handover& handover);
    static std::optional<Handover> decode(std::string_view message);

private:
    NamedPipeInstanceGuard(std::string key, win32::UniqueHandle mutex);
    void serve();

    std::string m_key;
    win32::UniqueHandle m_mutex;
    win32::UniqueHandle m_stop;
    Receiver m_receiver;
    std::thread m_thread;
};

}
