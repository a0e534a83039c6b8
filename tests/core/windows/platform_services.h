#pragma once

// The real platform services the core tests run against on Windows (wine).
#include "windows/windows_port_owner_finder.h"
#include "windows/windows_process_launcher.h"
#include "windows/windows_secure_random.h"
#include "windows/winhttp_client.h"

#include <windows.h>

#include <string_view>

namespace tessaro::test {

using PlatformProcessLauncher = WindowsProcessLauncher;
using PlatformHttpClient = WinHttpClient;
using PlatformSecureRandom = WindowsSecureRandom;
using PlatformPortOwnerFinder = WindowsPortOwnerFinder;
inline constexpr std::string_view EXECUTABLE_SUFFIX = ".exe";
// What the log says of a server that killed itself: node ends itself with
// TerminateProcess and exit code 1.
inline constexpr std::string_view SELF_KILLED_MESSAGE = "Server exited unexpectedly (code 1).";
// The error of a path that goes through a file as if it were a folder:
// Windows says the path is not found.
inline constexpr std::string_view PATH_THROUGH_A_FILE_ERROR = "No such file or directory (os error 2)";

// wine 8's TCP table names a socket's owner only once the owning process
// holds the socket's descriptor itself: a socket only bound and listened on
// lives in the wineserver, and its owner reads as process 0 (not found).
inline bool tcp_table_names_every_owner() {
    return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") == nullptr;
}

}
