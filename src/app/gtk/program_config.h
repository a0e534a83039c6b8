#pragma once

#include "app.h"

#include <filesystem>

namespace tessaro {

// The core's configuration for the program at `executable`: its version, its
// resources and the node beside it. The same for the launcher's early start
// and the shell.
AppConfig build_program_config(const std::filesystem::path& executable);

}
