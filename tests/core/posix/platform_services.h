#pragma once

// The real platform services the core tests run against on Linux.
#include "linux/curl_http_client.h"
#include "linux/linux_process_launcher.h"
#include "linux/linux_secure_random.h"
#include "linux/proc_port_owner_finder.h"

#include <string_view>

namespace tessaro::test {

using PlatformProcessLauncher = LinuxProcessLauncher;
using PlatformHttpClient = CurlHttpClient;
using PlatformSecureRandom = LinuxSecureRandom;
using PlatformPortOwnerFinder = ProcPortOwnerFinder;
inline constexpr std::string_view EXECUTABLE_SUFFIX = "";
// What the log says of a server that killed itself (SIGKILL: no exit code).
inline constexpr std::string_view SELF_KILLED_MESSAGE = "Server was terminated.";
// The error of a path that goes through a file as if it were a folder.
inline constexpr std::string_view PATH_THROUGH_A_FILE_ERROR = "Not a directory (os error 20)";

// /proc names the owner of every listener of this user.
inline bool tcp_table_names_every_owner() {
    return true;
}

}
