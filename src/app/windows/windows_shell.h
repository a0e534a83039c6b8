#pragma once

#include <functional>

namespace tessaro {

// What a test build may add to the program; the shipped program adds nothing.
struct WindowsShellTestHooks {
    // Runs on the UI thread just before the set-up step (a test holds the
    // set-up here to see what happens to second starts meanwhile).
    std::function<void()> before_setup;
};

// Runs Tessaro on Windows until Quit; returns the process's exit code.
int run_windows_shell(const WindowsShellTestHooks& test_hooks = {});

}
