// Tessaro with a slow set-up on demand: the set-up step waits until a file
// named "open-setup" appears beside the executable (two minutes at most),
// so a test can start second starts while it is held.
#include "windows_shell.h"

#include <windows.h>

#include <filesystem>

namespace {

std::filesystem::path beside_executable(const wchar_t* name) {
    wchar_t path[MAX_PATH]{};
    ::GetModuleFileNameW(nullptr, path, MAX_PATH);
    return std::filesystem::path(path).parent_path() / name;
}

}

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    tessaro::WindowsShellTestHooks hooks;
    hooks.before_setup = [] {
        const auto gate = beside_executable(L"open-setup");
        for (int i = 0; i < 2400; ++i) {
            std::error_code ec;
            if (std::filesystem::exists(gate, ec)) return;
            ::Sleep(50);
        }
    };
    return tessaro::run_windows_shell(hooks);
}
