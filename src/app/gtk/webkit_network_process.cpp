#include "webkit_network_process.h"

#include "proc_tree.h"

#include <dirent.h>
#include <sys/pidfd.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace tessaro {
namespace {

constexpr std::string_view NETWORK_PROGRAM = "/WebKitNetworkProcess";

bool is_our_network_process(pid_t pid) {
    const std::optional<ProcessStat> stat = process_stat("/proc", static_cast<std::uint32_t>(pid));
    if (!stat || stat->parent != static_cast<std::uint32_t>(::getpid())) return false;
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
