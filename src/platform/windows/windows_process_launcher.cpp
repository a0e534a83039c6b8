#include "windows_process_launcher.h"

#include "unique_handle.h"
#include "win32_text.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <memory>
#include <vector>

namespace tessaro {
namespace {

constexpr DWORD READ_CHUNK_BYTES = 64 * 1024;
// What TerminateProcess leaves as the exit code; reported like a signal on
// Linux (no exit code) when we were the ones who ended the child.
constexpr UINT KILL_EXIT_CODE = 137;

using win32::UniqueHandle;

std::expected<UniqueHandle, std::string> create_job() {
    UniqueHandle job(::CreateJobObjectW(nullptr, nullptr));
    if (!job) return std::unexpected(win32::last_error_text("CreateJobObjectW"));
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
        return std::unexpected(win32::last_error_text("SetInformationJobObject"));
    }
    return job;
}

// A pipe whose read end we read with overlapped I/O (only named pipes can) and
// whose write end the child inherits.
struct OutputPipe {
    UniqueHandle read;
    UniqueHandle child_write;
};

std::expected<OutputPipe, std::string> make_output_pipe() {
    static std::atomic<unsigned long> counter{0};
    const std::wstring name = L"\\\\.\\pipe\\tessaro-child-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                              std::to_wstring(counter.fetch_add(1)) + L"-" + std::to_wstring(::GetTickCount64());
    OutputPipe pipe;
    pipe.read.reset(::CreateNamedPipeW(name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                       PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0,
                                       READ_CHUNK_BYTES, 0, nullptr));
    if (!pipe.read) return std::unexpected(win32::last_error_text("CreateNamedPipeW"));
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    pipe.child_write.reset(
        ::CreateFileW(name.c_str(), GENERIC_WRITE, 0, &inheritable, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!pipe.child_write) return std::unexpected(win32::last_error_text("CreateFileW (pipe)"));
    return pipe;
}

// Shared by the handle (kill) and the event stream (wait): the process handle
// keeps the process object alive, so a late kill never reaches a stranger that
// was given the same id. The job holds the child and everything it starts;
// it lives while either side does, and ends them all when it closes.
struct ProcessIdentity {
    UniqueHandle process;
    UniqueHandle job;
    DWORD pid = 0;
    std::atomic<bool> killed{false};

    // Ends whatever still runs in the child's job: the child itself, or what
    // it started and left behind (a browser, say).
    bool end_job() const { return ::TerminateJobObject(job.get(), KILL_EXIT_CODE) != FALSE; }
};

class WindowsChildProcess final : public ChildProcess {
public:
    WindowsChildProcess(std::shared_ptr<ProcessIdentity> identity, UniqueHandle stdin_write)
        : m_identity(std::move(identity)), m_stdin(std::move(stdin_write)) {}

    int pid() const override { return static_cast<int>(m_identity->pid); }

    std::expected<void, std::string> kill() override {
        if (::WaitForSingleObject(m_identity->process.get(), 0) == WAIT_OBJECT_0) {
            m_identity->end_job();  // the child has ended; what it started goes too
            return {};
        }
        m_identity->killed = true;
        // The whole job: the child and everything it started.
        if (m_identity->end_job()) return {};
        if (!::TerminateProcess(m_identity->process.get(), KILL_EXIT_CODE)) {
            const DWORD error = ::GetLastError();
            if (::WaitForSingleObject(m_identity->process.get(), 0) == WAIT_OBJECT_0) return {};
            return std::unexpected(win32::error_text("TerminateProcess", error));
        }
        return {};
    }

private:
    std::shared_ptr<ProcessIdentity> m_identity;
    UniqueHandle m_stdin;  // held open for the child's life and never written
};

// One overlapped read kept in flight per open stream.
struct StreamReader {
    OutputStream stream;
    UniqueHandle pipe;
    UniqueHandle event;
    OVERLAPPED overlapped{};
    std::array<char, READ_CHUNK_BYTES> buffer{};
    bool pending = false;

    bool open() const { return static_cast<bool>(pipe); }

    // Waits for a read in flight to be cancelled; the buffer and OVERLAPPED
    // must not go while the system may still write to them.
    void close() {
        if (pending) {
            ::CancelIoEx(pipe.get(), &overlapped);
            DWORD ignored = 0;
            ::GetOverlappedResult(pipe.get(), &overlapped, &ignored, TRUE);
            pending = false;
        }
        pipe.reset();
    }
    ~StreamReader() { close(); }
};

class WindowsChildEvents final : public ChildEvents {
public:
    WindowsChildEvents(std::shared_ptr<ProcessIdentity> identity, UniqueHandle out, UniqueHandle err)
        : m_identity(std::move(identity)) {
        m_readers[0] = std::make_unique<StreamReader>();
        m_readers[0]->stream = OutputStream::Stdout;
        m_readers[0]->pipe = std::move(out);
        m_readers[1] = std::make_unique<StreamReader>();
        m_readers[1]->stream = OutputStream::Stderr;
        m_readers[1]->pipe = std::move(err);
        for (auto& reader : m_readers) {
            reader->event.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
            if (!reader->event) {
                m_queue.push_back(ChildErrorReport{win32::last_error_text("CreateEventW")});
                reader->close();
            }
        }
    }

    std::optional<ChildEvent> next(std::chrono::milliseconds wait) override {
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
            for (auto& reader : m_readers) start_read(*reader);
            if (!m_queue.empty()) continue;

            HANDLE handles[3];
            DWORD count = 0;
            for (auto& reader : m_readers) {
                if (reader->pending) handles[count++] = reader->event.get();
            }
            handles[count++] = m_identity->process.get();
            const DWORD limit = wait.count() < 0 ? INFINITE : static_cast<DWORD>(wait.count());
            const DWORD waited = ::WaitForMultipleObjects(count, handles, FALSE, limit);
            if (waited == WAIT_TIMEOUT) return ChildIdle{};
            if (waited == WAIT_FAILED) {
                return ChildErrorReport{win32::last_error_text("could not wait for the server's output")};
            }
            // Output first, so whatever the child wrote before it ended is
            // delivered before its termination report.
            for (auto& reader : m_readers) collect(*reader);
            if (::WaitForSingleObject(m_identity->process.get(), 0) == WAIT_OBJECT_0) m_exited = true;
        }
    }

private:
    void push_data(StreamReader& reader, DWORD n) {
        if (n > 0) m_queue.push_back(OutputChunk{reader.stream, std::string(reader.buffer.data(), n)});
    }

    void read_failed(StreamReader& reader, DWORD error) {
        // The other end closed: the stream is over, which is no error.
        if (error != ERROR_BROKEN_PIPE && error != ERROR_OPERATION_ABORTED) {
            m_queue.push_back(ChildErrorReport{win32::error_text("could not read the server's output", error)});
        }
        reader.close();
    }

    // Issues one read when none is in flight. One read per stream per round
    // keeps stdout and stderr interleaved fairly.
    void start_read(StreamReader& reader) {
        if (!reader.open() || reader.pending) return;
        ::ResetEvent(reader.event.get());
        reader.overlapped = OVERLAPPED{};
        reader.overlapped.hEvent = reader.event.get();
        DWORD n = 0;
        if (::ReadFile(reader.pipe.get(), reader.buffer.data(), READ_CHUNK_BYTES, &n, &reader.overlapped)) {
            // Finished at once; the result is taken below like any other.
            reader.pending = true;
            return;
        }
        const DWORD error = ::GetLastError();
        if (error == ERROR_IO_PENDING) {
            reader.pending = true;
        } else {
            read_failed(reader, error);
        }
    }

    // Takes a finished read's data without waiting for an unfinished one.
    // Returns whether a read finished.
    bool collect(StreamReader& reader) {
        if (!reader.pending) return false;
        DWORD n = 0;
        if (::GetOverlappedResult(reader.pipe.get(), &reader.overlapped, &n, FALSE)) {
            reader.pending = false;
            push_data(reader, n);
            return true;
        }
        const DWORD error = ::GetLastError();
        if (error == ERROR_IO_INCOMPLETE) return false;
        reader.pending = false;
        read_failed(reader, error);
        return true;
    }

    // The process has ended: whatever it started ends with it, then what is
    // left in the pipes is taken without waiting for their other ends (a
    // grandchild that outlived the job's end may still hold them), then the
    // termination is reported.
    void finish() {
        m_identity->end_job();
        for (auto& reader : m_readers) {
            while (reader->open()) {
                start_read(*reader);
                if (!reader->open()) break;
                if (!collect(*reader)) break;  // nothing more without waiting
            }
            reader->close();
        }
        DWORD code = 0;
        if (!::GetExitCodeProcess(m_identity->process.get(), &code)) {
            m_queue.push_back(ChildErrorReport{win32::last_error_text("could not read the server's exit code")});
            m_queue.push_back(ChildTerminated{std::nullopt});
        } else if (m_identity->killed && code == KILL_EXIT_CODE) {
            m_queue.push_back(ChildTerminated{std::nullopt});
        } else {
            m_queue.push_back(ChildTerminated{static_cast<int>(code)});
        }
        m_finished = true;
    }

    std::shared_ptr<ProcessIdentity> m_identity;
    std::array<std::unique_ptr<StreamReader>, 2> m_readers;
    std::deque<ChildEvent> m_queue;
    bool m_exited = false;
    bool m_finished = false;
};

bool same_variable_name(std::wstring_view a, std::wstring_view b) {
    // Environment names are case-insensitive on Windows.
    return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
           CSTR_EQUAL;
}

// "=C:=C:\..." entries keep a drive's working folder: their name starts after
// the first '='.
std::wstring_view variable_name(std::wstring_view entry) {
    return entry.substr(0, entry.find(L'=', 1));
}

// Our environment with the additions, as a CREATE_UNICODE_ENVIRONMENT block,
// sorted by name as CreateProcess asks: case-insensitive, in the system's
// upper-case order, whatever the locale (as the system sorts its own block,
// so '_' comes after the letters).
std::wstring environment_block(const SpawnRequest& request) {
    std::vector<std::wstring> entries;
    wchar_t* inherited = ::GetEnvironmentStringsW();
    for (const wchar_t* entry = inherited; entry != nullptr && *entry != L'\0';) {
        const std::wstring_view variable(entry);
        entry += variable.size() + 1;
        entries.emplace_back(variable);
    }
    if (inherited != nullptr) ::FreeEnvironmentStringsW(inherited);
    for (const auto& [name, value] : request.environment_additions) {
        const std::wstring added = win32::widen(name);
        std::erase_if(entries, [&](const std::wstring& entry) { return same_variable_name(variable_name(entry), added); });
        entries.push_back(added + L"=" + win32::widen(value));
    }
    std::stable_sort(entries.begin(), entries.end(), [](const std::wstring& a, const std::wstring& b) {
        const std::wstring_view x = variable_name(a), y = variable_name(b);
        return ::CompareStringOrdinal(x.data(), static_cast<int>(x.size()), y.data(), static_cast<int>(y.size()), TRUE) ==
               CSTR_LESS_THAN;
    });
    std::wstring block;
    for (const auto& entry : entries) {
        block += entry;
        block.push_back(L'\0');
    }
    // An empty block still needs its one empty string.
    if (entries.empty()) block.push_back(L'\0');
    block.push_back(L'\0');
    return block;
}

}

std::wstring quote_command_line_argument(std::wstring_view argument) {
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
        return std::wstring(argument);
    }
    std::wstring quoted = L"\"";
    std::size_t backslashes = 0;
    for (const wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // Backslashes are literal unless a quote follows them.
        quoted.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        quoted.push_back(c);
    }
    quoted.append(backslashes * 2, L'\\');
    quoted.push_back(L'"');
    return quoted;
}

std::expected<SpawnedChild, std::string> WindowsProcessLauncher::spawn(const SpawnRequest& request) {
    // Without a job, no child: a server that could outlive the program is
    // worse than none.
    auto job = create_job();
    if (!job) return std::unexpected(job.error());

    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE stdin_read_raw = nullptr, stdin_write_raw = nullptr;
    if (!::CreatePipe(&stdin_read_raw, &stdin_write_raw, &inheritable, 0)) {
        return std::unexpected(win32::last_error_text("CreatePipe"));
    }
    UniqueHandle stdin_read(stdin_read_raw), stdin_write(stdin_write_raw);
    ::SetHandleInformation(stdin_write.get(), HANDLE_FLAG_INHERIT, 0);
    auto out = make_output_pipe();
    if (!out) return std::unexpected(out.error());
    auto err = make_output_pipe();
    if (!err) return std::unexpected(err.error());

    // Exactly these three handles reach the child, whatever else is inheritable.
    std::array<HANDLE, 3> inherited{stdin_read.get(), out->child_write.get(), err->child_write.get()};
    SIZE_T attribute_size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &attribute_size);
    std::vector<std::byte> attribute_storage(attribute_size);
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attribute_storage.data());
    if (!::InitializeProcThreadAttributeList(attributes, 1, 0, &attribute_size)) {
        return std::unexpected(win32::last_error_text("InitializeProcThreadAttributeList"));
    }
    struct AttributeListOwner {
        LPPROC_THREAD_ATTRIBUTE_LIST list;
        ~AttributeListOwner() { ::DeleteProcThreadAttributeList(list); }
    } attribute_owner{attributes};
    if (!::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                     sizeof(HANDLE) * inherited.size(), nullptr, nullptr)) {
        return std::unexpected(win32::last_error_text("UpdateProcThreadAttribute"));
    }

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = stdin_read.get();
    startup.StartupInfo.hStdOutput = out->child_write.get();
    startup.StartupInfo.hStdError = err->child_write.get();
    startup.lpAttributeList = attributes;

    const std::wstring program = request.program.wstring();
    std::wstring command_line = quote_command_line_argument(program);
    for (const auto& argument : request.arguments) command_line += L" " + quote_command_line_argument(win32::widen(argument));
    std::wstring environment = environment_block(request);

    PROCESS_INFORMATION created{};
    // The program is named explicitly: nothing is searched for on PATH or in
    // the working folder.
    if (!::CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                          CREATE_SUSPENDED | CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT,
                          environment.data(), nullptr, &startup.StartupInfo, &created)) {
        return std::unexpected(win32::last_error_text("CreateProcessW"));
    }
    UniqueHandle process(created.hProcess), thread(created.hThread);
    if (!::AssignProcessToJobObject(job->get(), process.get())) {
        const std::string why = win32::last_error_text("AssignProcessToJobObject");
        ::TerminateProcess(process.get(), KILL_EXIT_CODE);
        return std::unexpected(why);
    }
    if (::ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
        const std::string why = win32::last_error_text("ResumeThread");
        ::TerminateProcess(process.get(), KILL_EXIT_CODE);
        return std::unexpected(why);
    }
    // Our copies of the child's ends go, so the pipes end when the child's do.
    stdin_read.reset();
    out->child_write.reset();
    err->child_write.reset();

    auto identity = std::make_shared<ProcessIdentity>();
    identity->process = std::move(process);
    identity->job = std::move(*job);
    identity->pid = created.dwProcessId;
    SpawnedChild child;
    child.handle = std::make_unique<WindowsChildProcess>(identity, std::move(stdin_write));
    child.events = std::make_unique<WindowsChildEvents>(identity, std::move(out->read), std::move(err->read));
    return child;
}

}
