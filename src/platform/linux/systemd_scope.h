#pragma once

#include <expected>
#include <string>
#include <sys/types.h>

namespace tessaro {

// Where a systemd user manager runs (org.freedesktop.systemd1 on the session
// bus), moves a freshly started child into a transient scope of its own,
// bound to a scope holding this program: when this program ends in any way,
// SIGKILL included, its scope empties and the manager stops the child's scope
// with everything in it. An error when there is no manager or it refused;
// the caller then relies on the child's process group alone.
std::expected<void, std::string> place_in_transient_scope(pid_t child);

}
