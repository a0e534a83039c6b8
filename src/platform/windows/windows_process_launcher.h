#pragma once

#include "platform/process_launcher.h"

namespace tessaro {

// CreateProcessW without a console window. Every child is created suspended
// and put into a job object of its own, with kill-on-close, before it runs a
// single instruction, so nothing it starts escapes it: a kill ends the child
// and everything it started, and so does the child's own end (a browser the
// server started does not outlive the server). The job lives while the
// child's handle or its event stream does; when the program ends, however it
// ends, the system closes it and ends what is left. Only the three
// standard-stream pipe ends are inherited.
class WindowsProcessLauncher final : public ProcessLauncher {
public:
    std::expected<SpawnedChild, std::string> spawn(const SpawnRequest& request) override;
};

// The command line that hands `arguments` to a program unchanged, quoted by
// the rules the C runtime uses to split it again.
std::wstring quote_command_line_argument(std::wstring_view argument);

}
