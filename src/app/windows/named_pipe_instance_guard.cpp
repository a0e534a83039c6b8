#include "named_pipe_instance_guard.h"

#include "json.h"
#include "win32_text.h"

#include <windows.h>

#include <algorithm>

namespace tessaro {
namespace {

constexpr DWORD MAX_MESSAGE_BYTES = 256 * 1024;
constexpr char ACKNOWLEDGED = 'k';

using win32::UniqueHandle;

std::wstring user_suffix() {
    wchar_t name[257]{};
    DWORD size = 257;
    if (!::GetUserNameW(name, &size)) return L"unknown";
    std::wstring user(name);
    // Backslashes are not allowed in kernel object names.
    std::replace(user.begin(), user.end(), L'\\', L'_');
    return user;
}

// Waits for an overlapped operation on `handle` to finish, or for `stop`, or
// for the time limit. Cancels it when it did not finish.
bool finish_overlapped(HANDLE handle, OVERLAPPED& overlapped, HANDLE stop, DWORD limit_ms, DWORD& transferred) {
    HANDLE waits[2] = {overlapped.hEvent, stop};
    const DWORD waited = ::WaitForMultipleObjects(stop != nullptr ? 2 : 1, waits, FALSE, limit_ms);
    if (waited != WAIT_OBJECT_0) ::CancelIoEx(handle, &overlapped);
    const BOOL done = ::GetOverlappedResult(handle, &overlapped, &transferred, TRUE);
    return waited == WAIT_OBJECT_0 && done;
}

DWORD remaining(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return static_cast<DWORD>(std::max<long long>(left.count(), 0));
}

// The later start's side: send, then wait for the acknowledgement.
std::expected<void, std::string> send_to_primary(const std::wstring& pipe, const std::string& message,
                                                 std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    UniqueHandle connection;
    for (;;) {
        connection.reset(::CreateFileW(pipe.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                       FILE_FLAG_OVERLAPPED, nullptr));
        if (connection) break;
        const DWORD error = ::GetLastError();
        if (remaining(deadline) == 0) return std::unexpected(win32::error_text("could not reach it", error));
        // Busy: another start is being served. Missing: the primary has the
        // mutex but is not listening yet. Either way, wait a little.
        if (error == ERROR_PIPE_BUSY) {
            ::WaitNamedPipeW(pipe.c_str(), std::min<DWORD>(remaining(deadline), 100));
        } else {
            ::Sleep(std::min<DWORD>(remaining(deadline), 20));
        }
    }
    UniqueHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    OVERLAPPED overlapped{};
    overlapped.hEvent = event.get();
    DWORD n = 0;
    if (!::WriteFile(connection.get(), message.data(), static_cast<DWORD>(message.size()), nullptr, &overlapped) &&
        ::GetLastError() != ERROR_IO_PENDING) {
        return std::unexpected(win32::last_error_text("could not send the arguments"));
    }
    if (!finish_overlapped(connection.get(), overlapped, nullptr, remaining(deadline), n)) {
        return std::unexpected("it did not take the arguments in time");
    }
    char answer = 0;
    overlapped = OVERLAPPED{};
    overlapped.hEvent = event.get();
    ::ResetEvent(event.get());
    if (!::ReadFile(connection.get(), &answer, 1, nullptr, &overlapped) && ::GetLastError() != ERROR_IO_PENDING) {
        return std::unexpected(win32::last_error_text("could not read the answer"));
    }
    if (!finish_overlapped(connection.get(), overlapped, nullptr, remaining(deadline), n) || n != 1 ||
        answer != ACKNOWLEDGED) {
        return std::unexpected("it did not answer in time");
    }
    return {};
}

}

std::wstring NamedPipeInstanceGuard::mutex_name(std::string_view key) {
    return L"Local\\" + win32::widen(key) + L"." + user_suffix();
}

std::wstring NamedPipeInstanceGuard::pipe_name(std::string_view key) {
    return L"\\\\.\\pipe\\" + win32::widen(key) + L"." + user_suffix();
}

std::string NamedPipeInstanceGuard::encode(const Handover& handover) {
    return Json{{"arguments", handover.arguments}, {"cwd", handover.working_folder}}.dump(
        -1, ' ', false, Json::error_handler_t::replace);
}

std::optional<NamedPipeInstanceGuard::Handover> NamedPipeInstanceGuard::decode(std::string_view message) {
    const Json json = Json::parse(message, nullptr, false);
    if (!json.is_object() || !json.contains("arguments") || !json["arguments"].is_array()) return std::nullopt;
    Handover handover;
    for (const auto& argument : json["arguments"]) {
        if (!argument.is_string()) return std::nullopt;
        handover.arguments.push_back(argument.get<std::string>());
    }
    if (json.contains("cwd") && json["cwd"].is_string()) handover.working_folder = json["cwd"].get<std::string>();
    return handover;
}

std::expected<std::variant<std::unique_ptr<NamedPipeInstanceGuard>, NamedPipeInstanceGuard::Forwarded>, std::string>
NamedPipeInstanceGuard::acquire_or_forward(std::string_view key, const std::vector<std::string>& arguments,
                                           const std::filesystem::path& working_folder, std::chrono::milliseconds limit) {
    UniqueHandle mutex(::CreateMutexW(nullptr, FALSE, mutex_name(key).c_str()));
    if (!mutex) return std::unexpected(win32::last_error_text("CreateMutexW"));
    if (::GetLastError() != ERROR_ALREADY_EXISTS) {
        return std::unique_ptr<NamedPipeInstanceGuard>(new NamedPipeInstanceGuard(std::string(key), std::move(mutex)));
    }
    const std::string message = encode(Handover{arguments, win32::narrow(working_folder.wstring())});
    if (auto sent = send_to_primary(pipe_name(key), message, limit); !sent) {
        return std::unexpected("the running Tessaro did not answer: " + sent.error());
    }
    return Forwarded{};
}

NamedPipeInstanceGuard::NamedPipeInstanceGuard(std::string key, UniqueHandle mutex)
    : m_key(std::move(key)), m_mutex(std::move(mutex)), m_stop(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

NamedPipeInstanceGuard::~NamedPipeInstanceGuard() {
    if (m_thread.joinable()) {
        ::SetEvent(m_stop.get());
        m_thread.join();
    }
}

void NamedPipeInstanceGuard::listen(Receiver receiver) {
    m_receiver = std::move(receiver);
    m_thread = std::thread([this] {
        try {
            serve();
        } catch (...) {
            // Later starts then time out and say so; the primary runs on.
        }
    });
}

void NamedPipeInstanceGuard::serve() {
    const std::wstring name = pipe_name(m_key);
    UniqueHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    bool first = true;
    while (::WaitForSingleObject(m_stop.get(), 0) == WAIT_TIMEOUT) {
        // Only this user's processes on this machine may connect (the default
        // security of a pipe), never a remote client.
        UniqueHandle pipe(::CreateNamedPipeW(
            name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0),
            PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, PIPE_UNLIMITED_INSTANCES,
            4096, MAX_MESSAGE_BYTES, 0, nullptr));
        if (!pipe) return;
        first = false;
        OVERLAPPED overlapped{};
        overlapped.hEvent = event.get();
        ::ResetEvent(event.get());
        DWORD n = 0;
        if (!::ConnectNamedPipe(pipe.get(), &overlapped)) {
            const DWORD error = ::GetLastError();
            if (error == ERROR_IO_PENDING) {
                if (!finish_overlapped(pipe.get(), overlapped, m_stop.get(), INFINITE, n)) continue;
            } else if (error != ERROR_PIPE_CONNECTED) {
                continue;
            }
        }
        // One message, bounded in size and time: a stuck client cannot hold us.
        std::string message(MAX_MESSAGE_BYTES, '\0');
        overlapped = OVERLAPPED{};
        overlapped.hEvent = event.get();
        ::ResetEvent(event.get());
        n = 0;
        if (!::ReadFile(pipe.get(), message.data(), MAX_MESSAGE_BYTES, nullptr, &overlapped) &&
            ::GetLastError() != ERROR_IO_PENDING) {
            continue;
        }
        if (!finish_overlapped(pipe.get(), overlapped, m_stop.get(), 2000, n)) continue;
        message.resize(n);
        auto handover = decode(message);
        if (!handover) continue;
        m_receiver(std::move(*handover));
        overlapped = OVERLAPPED{};
        overlapped.hEvent = event.get();
        ::ResetEvent(event.get());
        const char answer = ACKNOWLEDGED;
        if (::WriteFile(pipe.get(), &answer, 1, nullptr, &overlapped) || ::GetLastError() == ERROR_IO_PENDING) {
            finish_overlapped(pipe.get(), overlapped, m_stop.get(), 2000, n);
        }
        // Disconnecting drops unread data: wait (briefly) for the later start
        // to read the answer and hang up first.
        char ignored = 0;
        overlapped = OVERLAPPED{};
        overlapped.hEvent = event.get();
        ::ResetEvent(event.get());
        if (::ReadFile(pipe.get(), &ignored, 1, nullptr, &overlapped) || ::GetLastError() == ERROR_IO_PENDING) {
            finish_overlapped(pipe.get(), overlapped, m_stop.get(), 2000, n);
        }
        ::DisconnectNamedPipe(pipe.get());
    }
}

}
