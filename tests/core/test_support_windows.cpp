// The parts of the test support that differ between operating systems: the
// Windows side (run under wine on the build machine).
#include "test_support.h"

#include "win32_text.h"

#include <winsock2.h>
#include <windows.h>
#include <tlhelp32.h>
#include <winternl.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <vector>

namespace tessaro::test {

TempDir::TempDir() {
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const fs::path candidate = fs::temp_directory_path() / ("tessaro-test-" + std::to_string(random()));
        if (::CreateDirectoryW(candidate.c_str(), nullptr)) {
            m_path = candidate;
            return;
        }
    }
    std::abort();
}

namespace {

void start_winsock() {
    static const bool started = [] {
        WSADATA data{};
        return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    if (!started) std::abort();
}

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

}

std::uint16_t free_port() {
    start_winsock();
    const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address = loopback(0);
    ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
    int length = sizeof address;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
    ::closesocket(s);
    return ntohs(address.sin_port);
}

namespace {

// The command line of another process, read from its process parameters
// (the documented query for it is missing under wine).
std::optional<std::wstring> command_line_of(DWORD pid) {
    using Query = NTSTATUS(NTAPI*)(HANDLE, PROCESSINFOCLASS, PVOID, ULONG, PULONG);
    static const auto query = reinterpret_cast<Query>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationProcess")));
    if (query == nullptr) return std::nullopt;
    const HANDLE process = ::OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, pid);
    if (process == nullptr) return std::nullopt;
    struct Closer {
        HANDLE handle;
        ~Closer() { ::CloseHandle(handle); }
    } closer{process};
    DWORD exit_code = 0;
    if (!::GetExitCodeProcess(process, &exit_code) || exit_code != STILL_ACTIVE) return std::nullopt;
    PROCESS_BASIC_INFORMATION basic{};
    if (query(process, ProcessBasicInformation, &basic, sizeof basic, nullptr) < 0 || basic.PebBaseAddress == nullptr) {
        return std::nullopt;
    }
    PEB peb{};
    RTL_USER_PROCESS_PARAMETERS parameters{};
    if (!::ReadProcessMemory(process, basic.PebBaseAddress, &peb, sizeof peb, nullptr) ||
        !::ReadProcessMemory(process, peb.ProcessParameters, &parameters, sizeof parameters, nullptr)) {
        return std::nullopt;
    }
    std::wstring line(parameters.CommandLine.Length / sizeof(wchar_t), L'\0');
    if (!::ReadProcessMemory(process, parameters.CommandLine.Buffer, line.data(), parameters.CommandLine.Length, nullptr)) {
        return std::nullopt;
    }
    return line;
}

}

int count_processes_with(std::string_view needle) {
    const std::wstring wanted = win32::widen(needle);
    const HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) std::abort();
    int count = 0;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Process32FirstW(snapshot, &entry); more; more = ::Process32NextW(snapshot, &entry)) {
        const auto line = command_line_of(entry.th32ProcessID);
        if (line && line->find(wanted) != std::wstring::npos) ++count;
    }
    ::CloseHandle(snapshot);
    return count;
}

void place_node(const fs::path& folder) {
    // A hard link costs nothing; node.exe is too large to copy for every test.
    const fs::path target = folder / "node.exe";
    if (::CreateHardLinkW(target.c_str(), fs::path(TESSARO_TEST_NODE_EXECUTABLE).c_str(), nullptr)) return;
    fs::copy_file(TESSARO_TEST_NODE_EXECUTABLE, target);
}

// A read-only attribute does not keep anyone out of a folder, and the ACLs
// that would are not what std::filesystem::permissions sets: the fault cannot
// be made this way.
bool permissions_enforced(const fs::path&, Access) {
    return false;
}

void make_fifo(const fs::path&) {}

bool is_fifo_file(const fs::path&) {
    return false;
}

PortHolder::PortHolder(std::uint16_t port) {
    start_winsock();
    const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    m_socket = static_cast<std::intptr_t>(s);
    sockaddr_in address = loopback(port);
    m_listening = s != INVALID_SOCKET && ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                  ::listen(s, 4) == 0;
    // Under wine this hands the socket's descriptor to this process, which
    // is what wine's TCP table goes by to name the owner (see
    // tcp_table_names_every_owner); on Windows it only asks.
    u_long pending = 0;
    if (m_listening) (void)::ioctlsocket(s, FIONREAD, &pending);
}

PortHolder::~PortHolder() {
    if (static_cast<SOCKET>(m_socket) != INVALID_SOCKET) ::closesocket(static_cast<SOCKET>(m_socket));
}

bool PortHolder::wait_for_client(std::chrono::milliseconds timeout) const {
    // A listening socket reads as ready once a connection waits to be accepted.
    WSAPOLLFD waiting{};
    waiting.fd = static_cast<SOCKET>(m_socket);
    waiting.events = POLLRDNORM;
    return ::WSAPoll(&waiting, 1, static_cast<INT>(timeout.count())) == 1;
}

bool PortHolder::still_answers(std::uint16_t port) const {
    const SOCKET client = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address = loopback(port);
    const bool connected = ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::closesocket(client);
    return connected;
}

}

namespace tessaro::test {

std::string this_program_name() {
    std::wstring path(32768, L'\0');
    path.resize(::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
    return win32::narrow(fs::path(path).filename().wstring());
}

std::uint32_t this_process_id() {
    return ::GetCurrentProcessId();
}

}

namespace tessaro::test {

bool heap_is_intact() {
    std::vector<HANDLE> heaps(64);
    for (;;) {
        const DWORD count = ::GetProcessHeaps(static_cast<DWORD>(heaps.size()), heaps.data());
        if (count == 0) return false;
        if (count <= heaps.size()) {
            heaps.resize(count);
            break;
        }
        heaps.resize(count);
    }
    return std::ranges::all_of(heaps, [](HANDLE heap) { return ::HeapValidate(heap, 0, nullptr) != FALSE; });
}

}
