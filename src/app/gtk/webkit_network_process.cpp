#include "webkit_network_process.h"

#include <dirent.h>
#include <sys/pidfd.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace tessaro {
namespace {

// The kernel keeps the first 15 bytes of a program's name.
constexpr std::string_view NETWORK_COMM = "WebKitNetworkPr";
constexpr std::string_view NETWORK_PROGRAM = "/WebKitNetworkProcess";

struct Stat {
    std::string comm;
    pid_t parent = 0;
};

std::optional<Stat> read_stat(pid_t pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    std::FILE* file = std::fopen(path.c_str(), "re");
    if (file == nullptr) return std::nullopt;
    char buffer[512];
    const std::size_t size = std::fread(buffer, 1, sizeof buffer, file);
    std::fclose(file);
    const std::string_view text(buffer, size);
    // "pid (comm) state ppid ...": the name may hold spaces and brackets, so
    // it ends at the last ')'.
    const std::size_t open = text.find('(');
    const std::size_t close = text.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
    Stat stat{.comm = std::string(text.substr(open + 1, close - open - 1))};
    const std::string rest(text.substr(close + 1));
    char state = 0;
    int parent = 0;
    if (std::sscanf(rest.c_str(), " %c %d", &state, &parent) != 2) return std::nullopt;
    stat.parent = parent;
    return stat;
}

bool is_our_network_process(pid_t pid) {
    const std::optional<Stat> stat = read_stat(pid);
    if (!stat || stat->parent != ::getpid() || stat->comm != NETWORK_COMM) return false;
    char target[4096];
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    const ssize_t length = ::readlink(link.c_str(), target, sizeof target);
    return length > 0 && std::string_view(target, static_cast<std::size_t>(length)).ends_with(NETWORK_PROGRAM);
}

}

int end_network_process() {
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return 0;
    int ended = 0;
    while (const dirent* entry = ::readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || pid <= 0) continue;
        if (!is_our_network_process(static_cast<pid_t>(pid))) continue;
        // Checked again through a descriptor of the process itself: the
        // signal then reaches the process that was checked, never one that
        // took its number meanwhile.
        const int handle = ::pidfd_open(static_cast<pid_t>(pid), 0);
        if (handle < 0) continue;
        if (is_our_network_process(static_cast<pid_t>(pid)) && ::pidfd_send_signal(handle, SIGTERM, nullptr, 0) == 0) {
            ++ended;
        }
        ::close(handle);
    }
    ::closedir(proc);
    return ended;
}

}
