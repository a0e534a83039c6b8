#pragma once

#include "platform/process_launcher.h"
#include "unique_handle.h"

namespace tessaro {

// CreateProcessW without a console window. Every child is created suspended
// and put into one job object with kill-on-close before it runs a single
// instruction, so no rendering server (nor anything it starts) outlives the
// launcher: when the program ends, however it ends, the system closes the job
// handle and ends the children. Only the three standard-stream pipe ends are
// inherited.
class WindowsProcessLauncher final : public ProcessLauncher {
public:
    WindowsProcessLauncher();
    std::expected<SpawnedChild, std::string> spawn(const SpawnRequest& request) override;

private:
    win32::UniqueHandle m_job;
};

// The command line that hands `arguments` to a program unchanged, quoted by
// the rules the C runtime uses to split it again.
std::wstring quote_command_line_argument(std::wstring_view argument);

}
