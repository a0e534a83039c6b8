#pragma once

namespace tessaro {

// Runs Tessaro on Windows until Quit; returns the process's exit code.
int run_windows_shell();

}
