#include "proc_port_owner_finder.h"

#include "proc_tree.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <utility>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <unistd.h>
#include <vector>

namespace tessaro {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view LISTEN_STATE = "0A";
// A command line longer than this is not the one our server was started with.
constexpr std::size_t COMMAND_LINE_LIMIT = 64 * 1024;
// The kernel's own limit for a link target under /proc.
constexpr std::size_t LINK_LIMIT = 4096;

// A listening socket that can take connections to 127.0.0.1:port; the lower
// the rank, the closer its address is to that one.
struct Candidate {
    unsigned long long inode = 0;
    int rank = 0;
};

// /proc/net/tcp prints each 32-bit word of an address as the hexadecimal
// value the word has in memory, which is network order read in host order.
// Turning the value back into memory gives the address bytes.
bool address_bytes(std::string_view hex, std::span<unsigned char> out) {
    if (hex.size() != out.size() * 2) return false;
    for (std::size_t word = 0; word * 4 < out.size(); ++word) {
        std::uint32_t value = 0;
        const char* first = hex.data() + word * 8;
        const auto [end, ec] = std::from_chars(first, first + 8, value, 16);
        if (ec != std::errc() || end != first + 8) return false;
        std::memcpy(out.data() + word * 4, &value, 4);
    }
    return true;
}

// The rank of a local address for connections to 127.0.0.1, or -1 when a
// listener there does not take them.
int ipv4_rank(const std::array<unsigned char, 4>& a) {
    if (a == std::array<unsigned char, 4>{127, 0, 0, 1}) return 0;
    if (a == std::array<unsigned char, 4>{0, 0, 0, 0}) return 1;
    return -1;
}

int ipv6_rank(const std::array<unsigned char, 16>& a) {
    const bool mapped = std::all_of(a.begin(), a.begin() + 10, [](unsigned char b) { return b == 0; }) &&
                        a[10] == 0xFF && a[11] == 0xFF;
    if (mapped) {
        const int rank = ipv4_rank({a[12], a[13], a[14], a[15]});
        return rank < 0 ? -1 : 2 + rank;
    }
    const bool zero_head = std::all_of(a.begin(), a.begin() + 15, [](unsigned char b) { return b == 0; });
    if (zero_head && a[15] == 0) return 4;  // "::", which also takes IPv4 unless the socket is IPv6-only
    if (zero_head && a[15] == 1) return 5;  // "::1"
    return -1;
}

std::vector<std::string_view> fields_of(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t pos = 0;
    while (pos < line.size()) {
        while (pos < line.size() && line[pos] == ' ') ++pos;
        const std::size_t start = pos;
        while (pos < line.size() && line[pos] != ' ') ++pos;
        if (pos > start) fields.push_back(line.substr(start, pos - start));
    }
    return fields;
}

// Adds the listeners on `port` of one table; false when the table cannot be
// read. A missing tcp6 table (IPv6 disabled) is an empty one.
bool read_table(const fs::path& table, bool ipv6, std::uint16_t port, std::vector<Candidate>& out) {
    std::FILE* file = std::fopen(table.c_str(), "re");
    if (file == nullptr) return ipv6 && errno == ENOENT;
    char* buffer = nullptr;
    std::size_t capacity = 0;
    bool heading = true;
    for (ssize_t n; (n = ::getline(&buffer, &capacity, file)) >= 0;) {
        if (std::exchange(heading, false)) continue;
        const std::string_view line(buffer, static_cast<std::size_t>(n));
        const std::vector<std::string_view> f = fields_of(line.ends_with('\n') ? line.substr(0, line.size() - 1) : line);
        // sl, local address, remote address, state, queues, timer, retransmits, uid, timeout, inode
        if (f.size() < 10 || f[3] != LISTEN_STATE) continue;
        const std::size_t colon = f[1].rfind(':');
        if (colon == std::string_view::npos) continue;
        unsigned local_port = 0;
        const std::string_view port_hex = f[1].substr(colon + 1);
        if (std::from_chars(port_hex.data(), port_hex.data() + port_hex.size(), local_port, 16).ec != std::errc() ||
            local_port != port) {
            continue;
        }
        int rank = -1;
        if (ipv6) {
            std::array<unsigned char, 16> a{};
            if (address_bytes(f[1].substr(0, colon), a)) rank = ipv6_rank(a);
        } else {
            std::array<unsigned char, 4> a{};
            if (address_bytes(f[1].substr(0, colon), a)) rank = ipv4_rank(a);
        }
        unsigned long long inode = 0;
        if (std::from_chars(f[9].data(), f[9].data() + f[9].size(), inode).ec != std::errc() || inode == 0) continue;
        if (rank >= 0) out.push_back(Candidate{inode, rank});
    }
    std::free(buffer);
    std::fclose(file);
    return true;
}

// The inode of a descriptor link "socket:[12345]", or 0.
unsigned long long socket_inode(std::string_view link) {
    constexpr std::string_view prefix = "socket:[";
    if (!link.starts_with(prefix) || !link.ends_with(']')) return 0;
    const std::string_view digits = link.substr(prefix.size(), link.size() - prefix.size() - 1);
    unsigned long long inode = 0;
    if (std::from_chars(digits.data(), digits.data() + digits.size(), inode).ec != std::errc()) return 0;
    return inode;
}

// The sockets listening on the port, from both the IPv4 and IPv6 tables.
std::expected<std::vector<Candidate>, std::string> listeners_on(const fs::path& proc, std::uint16_t port) {
    std::vector<Candidate> candidates;
    for (const auto& [name, ipv6] : {std::pair{"tcp", false}, std::pair{"tcp6", true}}) {
        const fs::path table = proc / "net" / name;
        if (!read_table(table, ipv6, port, candidates)) {
            return std::unexpected(table.string() + ": " + std::strerror(errno));
        }
    }
    return candidates;
}

std::optional<std::string> read_link_at(int dir, const char* name) {
    std::string target(LINK_LIMIT, '\0');
    const ssize_t n = ::readlinkat(dir, name, target.data(), target.size());
    if (n < 0) return std::nullopt;
    target.resize(static_cast<std::size_t>(n));
    return target;
}

// At most `limit` bytes of a small file under /proc; nullopt when unreadable.
std::optional<std::string> read_at_most(const fs::path& path, std::size_t limit) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string contents;
    std::array<char, 4096> buffer{};
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), std::min(buffer.size(), limit + 1 - contents.size()));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        contents.append(buffer.data(), static_cast<std::size_t>(n));
        if (contents.size() > limit) break;
    }
    ::close(fd);
    return contents;
}

bool all_digits(const char* name) {
    if (*name == '\0') return false;
    for (; *name != '\0'; ++name) {
        if (*name < '0' || *name > '9') return false;
    }
    return true;
}

// Calls `on_socket` with the inode of each socket among the descriptors in
// `fd_dir`; a folder that cannot be read (another user's process) has none.
template <typename OnSocket>
void for_each_socket(const fs::path& fd_dir, OnSocket&& on_socket) {
    DIR* fds = ::opendir(fd_dir.c_str());
    if (fds == nullptr) return;
    const int fds_fd = ::dirfd(fds);
    std::array<char, 64> link{};
    while (const dirent* fd = ::readdir(fds)) {
        if (fd->d_name[0] == '.') continue;
        // A socket's link is short; a longer target is no socket.
        const ssize_t n = ::readlinkat(fds_fd, fd->d_name, link.data(), link.size());
        if (n <= 0 || static_cast<std::size_t>(n) == link.size()) continue;
        const unsigned long long inode = socket_inode(std::string_view(link.data(), static_cast<std::size_t>(n)));
        if (inode != 0) on_socket(inode);
    }
    ::closedir(fds);
}

struct Found {
    std::uint32_t pid = 0;
    int rank = 0;
};

// Walks every process's descriptors once, looking for the best-ranked
// candidate; stops early when the best there is has been found. A hash of the
// candidates keeps each descriptor's check constant however many listeners
// share the port (SO_REUSEPORT lets one process open thousands).
std::optional<Found> find_holder(const fs::path& proc, const std::vector<Candidate>& candidates) {
    std::unordered_map<unsigned long long, int> rank_of;
    int best_possible = candidates.front().rank;
    for (const Candidate& candidate : candidates) {
        auto [at, added] = rank_of.emplace(candidate.inode, candidate.rank);
        if (!added) at->second = std::min(at->second, candidate.rank);
        best_possible = std::min(best_possible, candidate.rank);
    }
    DIR* processes = ::opendir(proc.c_str());
    if (processes == nullptr) return std::nullopt;
    std::optional<Found> found;
    while (const dirent* process = ::readdir(processes)) {
        if (!all_digits(process->d_name)) continue;
        std::uint32_t pid = 0;
        std::from_chars(process->d_name, process->d_name + std::strlen(process->d_name), pid);
        // Another user's descriptors are not ours to read: that process is skipped.
        for_each_socket(proc / process->d_name / "fd", [&](unsigned long long inode) {
            const auto candidate = rank_of.find(inode);
            if (candidate == rank_of.end() || (found && found->rank <= candidate->second)) return;
            found = Found{pid, candidate->second};
        });
        if (found && found->rank == best_possible) break;
    }
    ::closedir(processes);
    return found;
}

bool same_file(const fs::path& a, const fs::path& b) {
    std::error_code ec;
    return fs::equivalent(a, b, ec) && !ec;
}

// Started as `node <our script>`: exactly one argument after the program,
// naming our script.
bool runs_our_script(const std::string& command_line, const fs::path& script) {
    if (command_line.size() > COMMAND_LINE_LIMIT) return false;
    std::vector<std::string_view> arguments;
    std::string_view rest = command_line;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\0');
        arguments.push_back(rest.substr(0, end));
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return arguments.size() == 2 &&
           fs::path(arguments[1]).lexically_normal() == script.lexically_normal();
}

}

std::expected<std::optional<PortOwner>, std::string> ProcPortOwnerFinder::find_owner(std::uint16_t port,
                                                                                     const OurServer& ours) {
    const auto listeners = listeners_on(m_proc, port);
    if (!listeners) return std::unexpected(listeners.error());
    const std::vector<Candidate>& candidates = *listeners;
    if (candidates.empty()) return std::nullopt;
    const std::optional<Found> found = find_holder(m_proc, candidates);
    if (!found) return std::nullopt;

    PortOwner owner;
    owner.pid = found->pid;
    const fs::path process = m_proc / std::to_string(found->pid);
    const std::optional<std::string> executable = read_link_at(AT_FDCWD, (process / "exe").c_str());
    if (executable && !executable->empty()) {
        owner.name = fs::path(*executable).filename().string();
        const std::optional<std::string> command_line = read_at_most(process / "cmdline", COMMAND_LINE_LIMIT);
        // The link names the executable file itself, past any link of ours.
        owner.is_our_server = same_file(*executable, ours.executable) && command_line &&
                              runs_our_script(*command_line, ours.script);
    } else if (auto comm = read_at_most(process / "comm", 64)) {
        if (comm->ends_with('\n')) comm->pop_back();
        owner.name = *comm;
    }
    return owner;
}

std::expected<PortHolding, std::string> ProcPortOwnerFinder::holding(std::uint16_t port, std::uint32_t pid) {
    const auto listeners = listeners_on(m_proc, port);
    if (!listeners) return std::unexpected(listeners.error());
    const std::vector<Candidate>& candidates = *listeners;
    if (candidates.empty()) return PortHolding::Free;
    std::unordered_map<unsigned long long, bool> held;  // inode -> seen among the tree's descriptors
    for (const Candidate& candidate : candidates) held.emplace(candidate.inode, false);
    std::size_t left = held.size();
    for (const std::uint32_t member : process_tree(m_proc, pid)) {
        for_each_socket(m_proc / std::to_string(member) / "fd", [&](unsigned long long inode) {
            const auto found = held.find(inode);
            if (found != held.end() && !std::exchange(found->second, true)) --left;
        });
        if (left == 0) return PortHolding::Ours;
    }
    return PortHolding::Foreign;
}

}
