#include "named_pipe_instance_guard.h"

#include "json.h"
#include "win32_text.h"

#include <windows.h>

#include <algorithm>
#include <list>

namespace tessaro {
namespace {

constexpr char ACKNOWLEDGED = 'k';
// Clients served at once; more wait for a free instance (ERROR_PIPE_BUSY).
constexpr std::size_t MAX_CLIENTS = 8;
constexpr DWORD PIPE_MODE = PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS;

using win32::UniqueHandle;
using Clock = std::chrono::steady_clock;

HANDLE create_instance(const std::wstring& name, bool first, SECURITY_ATTRIBUTES* security) {
    // The first instance claims the name: if anyone else made the pipe
    // before us, this fails instead of joining their pipe.
    return ::CreateNamedPipeW(name.c_str(),
                              PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0),
                              PIPE_MODE, PIPE_UNLIMITED_INSTANCES, 64,
                              static_cast<DWORD>(NamedPipeInstanceGuard::MAX_MESSAGE_BYTES), 0, security);
}

// Waits for an overlapped operation on `handle` to finish, or for the time
// limit. Cancels it when it did not finish.
bool finish_overlapped(HANDLE handle, OVERLAPPED& overlapped, DWORD limit_ms, DWORD& transferred) {
    const DWORD waited = ::WaitForSingleObject(overlapped.hEvent, limit_ms);
    if (waited != WAIT_OBJECT_0) ::CancelIoEx(handle, &overlapped);
    const BOOL done = ::GetOverlappedResult(handle, &overlapped, &transferred, TRUE);
    return waited == WAIT_OBJECT_0 && done;
}

DWORD remaining(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return static_cast<DWORD>(std::clamp<long long>(left.count(), 0, 0x7FFFFFFF));
}

// One connected (or waiting) pipe instance on the primary's side and the one
// overlapped operation it may have in flight.
struct Client {
    enum class Step { Waiting, Reading, Answering, Closing };

    UniqueHandle pipe;
    UniqueHandle event{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    OVERLAPPED overlapped{};
    std::string buffer;
    Step step = Step::Waiting;
    bool in_flight = false;
    Clock::time_point deadline = Clock::time_point::max();

    explicit Client(HANDLE handle) : pipe(handle) {}
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    ~Client() {
        if (in_flight) {
            // The kernel writes into `overlapped` and `buffer` until the
            // operation has ended: cancel it and wait for that.
            ::CancelIoEx(pipe.get(), &overlapped);
            DWORD ignored = 0;
            ::GetOverlappedResult(pipe.get(), &overlapped, &ignored, TRUE);
        }
        if (step != Step::Waiting) ::DisconnectNamedPipe(pipe.get());
    }

    bool ready() const { return event && pipe; }

    void prepare() {
        overlapped = OVERLAPPED{};
        overlapped.hEvent = event.get();
        ::ResetEvent(event.get());
    }

    // Each returns false when the operation failed at once.
    bool begin_wait() {
        prepare();
        const BOOL connected = ::ConnectNamedPipe(pipe.get(), &overlapped);
        const DWORD error = connected ? ERROR_SUCCESS : ::GetLastError();
        if (connected || error == ERROR_PIPE_CONNECTED) {
            // A client that came between creation and this call: no operation
            // is in flight, so signal the event ourselves.
            ::SetEvent(event.get());
            return true;
        }
        in_flight = error == ERROR_IO_PENDING;
        return in_flight;
    }
    bool begin_read(std::size_t size) {
        prepare();
        buffer.assign(size, '\0');
        if (::ReadFile(pipe.get(), buffer.data(), static_cast<DWORD>(size), nullptr, &overlapped) ||
            ::GetLastError() == ERROR_IO_PENDING || ::GetLastError() == ERROR_MORE_DATA) {
            in_flight = true;
            return true;
        }
        return false;
    }
    bool begin_write(char byte) {
        prepare();
        buffer.assign(1, byte);
        if (::WriteFile(pipe.get(), buffer.data(), 1, nullptr, &overlapped) || ::GetLastError() == ERROR_IO_PENDING) {
            in_flight = true;
            return true;
        }
        return false;
    }
    // The finished operation's outcome; `error` is GetLastError() on failure.
    bool finish(DWORD& transferred, DWORD& error) {
        in_flight = false;
        transferred = 0;
        error = ERROR_SUCCESS;
        if (::GetOverlappedResult(pipe.get(), &overlapped, &transferred, FALSE)) return true;
        error = ::GetLastError();
        return false;
    }
};

}

std::wstring NamedPipeInstanceGuard::mutex_name(std::string_view key, const InstanceIdentity& identity) {
    return L"Local\\" + win32::widen(key) + L"." + identity.name_suffix();
}

std::wstring NamedPipeInstanceGuard::pipe_name(std::string_view key, const InstanceIdentity& identity) {
    return L"\\\\.\\pipe\\" + win32::widen(key) + L"." + identity.name_suffix();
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

std::expected<void, std::string> NamedPipeInstanceGuard::forward(const std::wstring& pipe, const Handover& handover,
                                                                 std::chrono::milliseconds limit,
                                                                 const InstanceIdentity& as) {
    const std::string message = encode(handover);
    if (message.size() > MAX_MESSAGE_BYTES) {
        return std::unexpected("the arguments are too long to hand over (" + std::to_string(message.size()) +
                               " bytes, at most " + std::to_string(MAX_MESSAGE_BYTES) + ")");
    }
    const auto deadline = Clock::now() + limit;
    UniqueHandle connection;
    for (;;) {
        // Identification only: whoever serves the pipe may learn who we are,
        // never act as us.
        connection.reset(::CreateFileW(pipe.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                       FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
        if (connection) break;
        const DWORD error = ::GetLastError();
        if (remaining(deadline) == 0) {
            return std::unexpected("the running Tessaro did not answer: " + win32::error_text("could not reach it", error));
        }
        // Busy: every instance is taken. Missing: the primary has the mutex
        // but not yet its pipe. Either way, wait a little.
        if (error == ERROR_PIPE_BUSY) {
            ::WaitNamedPipeW(pipe.c_str(), std::min<DWORD>(remaining(deadline), 100));
        } else {
            ::Sleep(std::min<DWORD>(remaining(deadline), 20));
        }
    }

    // Nothing goes to a pipe that another account or session serves.
    ULONG server_id = 0;
    if (!::GetNamedPipeServerProcessId(connection.get(), &server_id)) {
        return std::unexpected("could not tell who serves the hand-over pipe: " +
                               win32::last_error_text("GetNamedPipeServerProcessId"));
    }
    auto server = InstanceIdentity::of_process(server_id);
    if (!server) {
        return std::unexpected("the hand-over pipe is served by a process that could not be checked (process " +
                               std::to_string(server_id) + "): " + server.error());
    }
    if (!server->same_as(as)) {
        return std::unexpected("the hand-over pipe is served by another account or session (process " +
                               std::to_string(server_id) + ", " + win32::narrow(server->name_suffix()) + ")");
    }
    // We were started by the user, so we may come forward; let the primary
    // do so when it shows its window (ignored when we may not ourselves).
    ::AllowSetForegroundWindow(server_id);

    UniqueHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    OVERLAPPED overlapped{};
    overlapped.hEvent = event.get();
    DWORD n = 0;
    if (!::WriteFile(connection.get(), message.data(), static_cast<DWORD>(message.size()), nullptr, &overlapped) &&
        ::GetLastError() != ERROR_IO_PENDING) {
        return std::unexpected("the running Tessaro did not answer: " + win32::last_error_text("could not send the arguments"));
    }
    if (!finish_overlapped(connection.get(), overlapped, remaining(deadline), n)) {
        return std::unexpected("the running Tessaro did not answer: it did not take the arguments in time");
    }
    char answer = 0;
    overlapped = OVERLAPPED{};
    overlapped.hEvent = event.get();
    ::ResetEvent(event.get());
    if (!::ReadFile(connection.get(), &answer, 1, nullptr, &overlapped) && ::GetLastError() != ERROR_IO_PENDING) {
        return std::unexpected("the running Tessaro did not answer: " + win32::last_error_text("could not read the answer"));
    }
    if (!finish_overlapped(connection.get(), overlapped, remaining(deadline), n) || n != 1 || answer != ACKNOWLEDGED) {
        return std::unexpected("the running Tessaro did not answer: it did not answer in time");
    }
    return {};
}

std::expected<std::variant<std::unique_ptr<NamedPipeInstanceGuard>, NamedPipeInstanceGuard::Forwarded>, std::string>
NamedPipeInstanceGuard::acquire_or_forward(std::string_view key, const std::vector<std::string>& arguments,
                                           const std::filesystem::path& working_folder, std::chrono::milliseconds limit) {
    auto identity = InstanceIdentity::current();
    if (!identity) return std::unexpected("could not tell which account runs Tessaro: " + identity.error());
    auto security = OwnerOnlySecurity::make(*identity);
    if (!security) return std::unexpected(security.error());

    UniqueHandle mutex(::CreateMutexW(security->attributes(), FALSE, mutex_name(key, *identity).c_str()));
    if (!mutex) {
        // Made by another account, which denies us: refuse to be a second Tessaro.
        return std::unexpected(win32::last_error_text("could not take the single-instance mutex"));
    }
    if (::GetLastError() != ERROR_ALREADY_EXISTS) {
        return std::unique_ptr<NamedPipeInstanceGuard>(
            new NamedPipeInstanceGuard(pipe_name(key, *identity), std::move(mutex), std::move(*security)));
    }
    mutex.reset();
    const Handover handover{arguments, win32::narrow(working_folder.wstring())};
    if (auto sent = forward(pipe_name(key, *identity), handover, limit, *identity); !sent) {
        return std::unexpected(sent.error());
    }
    return Forwarded{};
}

NamedPipeInstanceGuard::NamedPipeInstanceGuard(std::wstring pipe, UniqueHandle mutex, OwnerOnlySecurity security)
    : m_pipe(std::move(pipe)),
      m_mutex(std::move(mutex)),
      m_security(std::move(security)),
      m_stop(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    // Claimed at once, so the name is ours from the moment the mutex is.
    // FILE_FLAG_FIRST_PIPE_INSTANCE refuses a name someone else made first;
    // asking whether any instance exists first also catches it where that
    // flag is not enforced (wine), and gives the plainer message.
    const std::string cannot_reach = ", so links opened while Tessaro runs cannot reach it";
    if (::WaitNamedPipeW(m_pipe.c_str(), 1) || ::GetLastError() == ERROR_SEM_TIMEOUT) {
        m_claim_error = "another program already holds the hand-over pipe " + win32::narrow(m_pipe) + cannot_reach;
        return;
    }
    m_first.reset(create_instance(m_pipe, true, m_security.attributes()));
    if (!m_first) {
        const DWORD error = ::GetLastError();
        m_claim_error = (error == ERROR_ACCESS_DENIED || error == ERROR_PIPE_BUSY
                             ? "another program already holds the hand-over pipe " + win32::narrow(m_pipe)
                             : std::string("could not create the hand-over pipe")) +
                        cannot_reach + " (" + win32::error_text("CreateNamedPipeW", error) + ")";
    }
}

NamedPipeInstanceGuard::~NamedPipeInstanceGuard() {
    if (m_thread.joinable()) {
        ::SetEvent(m_stop.get());
        m_thread.join();
    }
}

std::expected<void, std::string> NamedPipeInstanceGuard::listen(Receiver receiver, std::chrono::milliseconds client_limit) {
    if (!m_first) return std::unexpected(m_claim_error);
    if (!m_stop) return std::unexpected(win32::last_error_text("CreateEventW"));
    m_receiver = std::move(receiver);
    m_thread = std::thread([this, client_limit] {
        try {
            serve(client_limit);
        } catch (...) {
            // Later starts then time out and say so; the primary runs on.
        }
    });
    return {};
}

void NamedPipeInstanceGuard::serve(std::chrono::milliseconds client_limit) {
    std::unique_ptr<Client> waiting = std::make_unique<Client>(m_first.release());
    if (!waiting->ready() || !waiting->begin_wait()) waiting.reset();
    std::list<std::unique_ptr<Client>> clients;
    std::vector<HANDLE> waits;

    // A fresh instance waits whenever there is room, made before the one a
    // client took is read from, so a later start never finds none waiting
    // while another is served.
    const auto make_waiting = [&] {
        if (waiting || clients.size() >= MAX_CLIENTS) return;
        waiting = std::make_unique<Client>(create_instance(m_pipe, false, m_security.attributes()));
        if (!waiting->ready() || !waiting->begin_wait()) waiting.reset();
    };
    for (;;) {
        make_waiting();
        waits.assign(1, m_stop.get());
        if (waiting) waits.push_back(waiting->event.get());
        auto next_deadline = Clock::time_point::max();
        for (const auto& client : clients) {
            waits.push_back(client->event.get());
            next_deadline = std::min(next_deadline, client->deadline);
        }
        // Without a waiting instance (none could be made), look again soon.
        DWORD timeout = next_deadline == Clock::time_point::max() ? INFINITE : remaining(next_deadline);
        if (!waiting) timeout = std::min<DWORD>(timeout, 1000);
        const DWORD waited = ::WaitForMultipleObjects(static_cast<DWORD>(waits.size()), waits.data(), FALSE, timeout);
        if (waited == WAIT_OBJECT_0) break;
        if (waited == WAIT_FAILED) break;

        // The waiting instance got a client: it joins the others.
        if (waiting && ::WaitForSingleObject(waiting->event.get(), 0) == WAIT_OBJECT_0) {
            DWORD n = 0;
            DWORD error = 0;
            const bool connected = !waiting->in_flight || waiting->finish(n, error);
            std::unique_ptr<Client> client = std::move(waiting);
            make_waiting();
            client->step = Client::Step::Reading;
            client->deadline = Clock::now() + client_limit;
            if (connected && client->begin_read(MAX_MESSAGE_BYTES)) clients.push_back(std::move(client));
        }

        const auto now = Clock::now();
        for (auto it = clients.begin(); it != clients.end();) {
            Client& client = **it;
            bool keep = true;
            if (::WaitForSingleObject(client.event.get(), 0) == WAIT_OBJECT_0) {
                DWORD n = 0;
                DWORD error = 0;
                const bool ok = client.finish(n, error);
                switch (client.step) {
                case Client::Step::Reading: {
                    // ERROR_MORE_DATA: a message beyond the cap is dropped whole.
                    std::optional<Handover> handover;
                    if (ok) handover = decode(std::string_view(client.buffer.data(), n));
                    keep = handover.has_value();
                    if (keep) {
                        try {
                            m_receiver(std::move(*handover));
                        } catch (...) {
                            keep = false;
                        }
                    }
                    if (keep) {
                        client.step = Client::Step::Answering;
                        keep = client.begin_write(ACKNOWLEDGED);
                    }
                    break;
                }
                case Client::Step::Answering:
                    // Disconnecting drops unread data: wait (within the
                    // deadline) for the later start to read the answer and
                    // hang up first.
                    client.step = Client::Step::Closing;
                    keep = ok && client.begin_read(1);
                    break;
                case Client::Step::Closing:
                case Client::Step::Waiting:
                    keep = false;
                    break;
                }
            } else if (now >= client.deadline) {
                keep = false;
            }
            if (keep) {
                ++it;
            } else {
                it = clients.erase(it);
            }
        }
    }
}

}
