#include "webkit_network_process.h"

#include "proc_tree.h"

#include <sys/pidfd.h>
#include <unistd.h>

#include <csignal>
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
    int ended = 0;
    for (const std::uint32_t number : process_tree("/proc", static_cast<std::uint32_t>(::getpid()))) {
        const auto pid = static_cast<pid_t>(number);
        if (!is_our_network_process(pid)) continue;
        // Checked again through a descriptor of the process itself: the
        // signal then reaches the process that was checked, never one that
        // took its number meanwhile.
        const int handle = ::pidfd_open(pid, 0);
        if (handle < 0) continue;
        if (is_our_network_process(pid) && ::pidfd_send_signal(handle, SIGTERM, nullptr, 0) == 0) ++ended;
        ::close(handle);
    }
    return ended;
}

}
