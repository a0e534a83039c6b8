#include "windows_port_owner_finder.h"

// The IP helper's tables need the socket headers, which must come before windows.h.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <tlhelp32.h>

#include "unique_handle.h"
#include "win32_text.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <array>
#include <cstring>
#include <vector>

namespace tessaro {
namespace {

namespace fs = std::filesystem;

// The table may grow between the call that sizes it and the one that fills it.
constexpr int TABLE_ATTEMPTS = 4;

struct Listener {
    DWORD pid = 0;
    int rank = 0;
};

// The rank of a local address for connections to 127.0.0.1, or -1 when a
// listener there does not take them (the same order as on Linux).
int ipv4_rank(const std::array<unsigned char, 4>& a) {
    if (a == std::array<unsigned char, 4>{127, 0, 0, 1}) return 0;
    if (a == std::array<unsigned char, 4>{0, 0, 0, 0}) return 1;
    return -1;
}

int ipv6_rank(const UCHAR (&a)[16]) {
    const bool mapped =
        std::all_of(a, a + 10, [](UCHAR b) { return b == 0; }) && a[10] == 0xFF && a[11] == 0xFF;
    if (mapped) {
        const int rank = ipv4_rank({a[12], a[13], a[14], a[15]});
        return rank < 0 ? -1 : 2 + rank;
    }
    const bool zero_head = std::all_of(a, a + 15, [](UCHAR b) { return b == 0; });
    if (zero_head && a[15] == 0) return 4;
    if (zero_head && a[15] == 1) return 5;
    return -1;
}

// The tables keep the port in network order in the low 16 bits.
std::uint16_t table_port(DWORD value) {
    return static_cast<std::uint16_t>(((value & 0xFF) << 8) | ((value >> 8) & 0xFF));
}

std::expected<std::vector<unsigned char>, std::string> listener_table(ULONG family) {
    std::vector<unsigned char> table;
    DWORD size = 0;
    for (int attempt = 0; attempt < TABLE_ATTEMPTS; ++attempt) {
        const DWORD status = ::GetExtendedTcpTable(table.empty() ? nullptr : table.data(), &size, FALSE, family,
                                                   TCP_TABLE_OWNER_PID_LISTENER, 0);
        if (status == NO_ERROR) return table;
        if (status != ERROR_INSUFFICIENT_BUFFER) {
            return std::unexpected(win32::error_text(family == AF_INET6 ? "GetExtendedTcpTable (IPv6)"
                                                                        : "GetExtendedTcpTable (IPv4)",
                                                     status));
        }
        table.assign(size, 0);
    }
    return std::unexpected(std::string("GetExtendedTcpTable: the table kept growing"));
}

std::optional<std::wstring> image_path(DWORD pid) {
    const win32::UniqueHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!process) return std::nullopt;
    std::wstring path(32768, L'\0');
    DWORD size = static_cast<DWORD>(path.size());
    if (!::QueryFullProcessImageNameW(process.get(), 0, path.data(), &size)) return std::nullopt;
    path.resize(size);
    return path;
}

std::wstring full_path(const std::wstring& path) {
    std::wstring full(32768, L'\0');
    const DWORD n = ::GetFullPathNameW(path.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (n == 0 || n >= full.size()) return path;
    full.resize(n);
    return full;
}

// Windows paths compare without regard to letter case.
bool same_path(const std::wstring& a, const std::wstring& b) {
    const std::wstring x = full_path(a);
    const std::wstring y = full_path(b);
    return ::CompareStringOrdinal(x.c_str(), static_cast<int>(x.size()), y.c_str(), static_cast<int>(y.size()),
                                  TRUE) == CSTR_EQUAL;
}

// The process and its descendants, from one snapshot of every process's
// parent id. The recorded child is alive (its handle is held), so its own id
// is not reused; only a descendant's parent id can be stale.
std::unordered_set<DWORD> process_tree(DWORD root) {
    std::unordered_map<DWORD, std::vector<DWORD>> children;
    const win32::UniqueHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (snapshot) {
        PROCESSENTRY32W entry{};
        entry.dwSize = sizeof entry;
        for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more; more = ::Process32NextW(snapshot.get(), &entry)) {
            if (entry.th32ProcessID != entry.th32ParentProcessID) {
                children[entry.th32ParentProcessID].push_back(entry.th32ProcessID);
            }
        }
    }
    std::vector<DWORD> walk{root};
    std::unordered_set<DWORD> tree{root};
    while (!walk.empty()) {
        const DWORD pid = walk.back();
        walk.pop_back();
        const auto found = children.find(pid);
        if (found == children.end()) continue;
        for (const DWORD child : found->second) {
            if (tree.insert(child).second) walk.push_back(child);
        }
        children.erase(found);
    }
    return tree;
}

}

std::expected<PortHolding, std::string> WindowsPortOwnerFinder::holding(std::uint16_t port, std::uint32_t pid) {
    std::vector<DWORD> owners;
    auto v4 = listener_table(AF_INET);
    if (!v4) return std::unexpected(v4.error());
    const auto* table4 = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(v4->data());
    for (DWORD i = 0; i < table4->dwNumEntries; ++i) {
        const MIB_TCPROW_OWNER_PID& row = table4->table[i];
        std::array<unsigned char, 4> address{};
        std::memcpy(address.data(), &row.dwLocalAddr, 4);
        if (table_port(row.dwLocalPort) == port && ipv4_rank(address) >= 0) owners.push_back(row.dwOwningPid);
    }
    if (auto v6 = listener_table(AF_INET6)) {
        const auto* table6 = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(v6->data());
        for (DWORD i = 0; i < table6->dwNumEntries; ++i) {
            const MIB_TCP6ROW_OWNER_PID& row = table6->table[i];
            if (table_port(row.dwLocalPort) == port && ipv6_rank(row.ucLocalAddr) >= 0) owners.push_back(row.dwOwningPid);
        }
    }
    if (owners.empty()) return PortHolding::Free;
    // Process id 0 is an owner the table does not know. Windows names the
    // owner of every listener (the system's own is process 4), so a
    // neighbour cannot hide behind 0; wine gives 0 for every socket that
    // its process has not used yet, our server's included. Such an entry
    // says nothing either way.
    const std::unordered_set<DWORD> tree = process_tree(static_cast<DWORD>(pid));
    const bool ours = std::all_of(owners.begin(), owners.end(), [&](DWORD owner) { return owner == 0 || tree.contains(owner); });
    return ours ? PortHolding::Ours : PortHolding::Foreign;
}

std::expected<std::optional<PortOwner>, std::string> WindowsPortOwnerFinder::find_owner(std::uint16_t port,
                                                                                        const OurServer& ours) {
    std::optional<Listener> best;
    const auto consider = [&best](DWORD pid, int rank) {
        if (rank >= 0 && (!best || rank < best->rank)) best = Listener{pid, rank};
    };

    auto v4 = listener_table(AF_INET);
    if (!v4) return std::unexpected(v4.error());
    const auto* table4 = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(v4->data());
    for (DWORD i = 0; i < table4->dwNumEntries; ++i) {
        const MIB_TCPROW_OWNER_PID& row = table4->table[i];
        if (table_port(row.dwLocalPort) != port) continue;
        std::array<unsigned char, 4> address{};
        std::memcpy(address.data(), &row.dwLocalAddr, 4);
        consider(row.dwOwningPid, ipv4_rank(address));
    }
    // Without IPv6 the IPv4 table is the whole answer.
    if (auto v6 = listener_table(AF_INET6)) {
        const auto* table6 = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(v6->data());
        for (DWORD i = 0; i < table6->dwNumEntries; ++i) {
            const MIB_TCP6ROW_OWNER_PID& row = table6->table[i];
            if (table_port(row.dwLocalPort) != port) continue;
            consider(row.dwOwningPid, ipv6_rank(row.ucLocalAddr));
        }
    }
    // Process id 0 is what the table gives a listener whose owner it does not know.
    if (!best || best->pid == 0) return std::nullopt;

    PortOwner owner;
    owner.pid = best->pid;
    if (const std::optional<std::wstring> path = image_path(best->pid)) {
        owner.name = win32::narrow(fs::path(*path).filename().wstring());
        // The node beside the program runs nothing but our server.
        owner.is_our_server = same_path(*path, ours.executable.wstring());
    }
    return owner;
}

}
