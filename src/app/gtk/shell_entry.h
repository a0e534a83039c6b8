#pragma once

// The boundary between the launcher `tessaro` and the desktop shell library
// it loads. The launcher links GIO and the portable core, no toolkit, so a
// second start (every opened tessaro:// link is one) hands over without
// paying for WebKit's start-up, and a primary starts its server before it;
// only the primary instance loads the window, page and tray.

#include <gio/gio.h>

namespace tessaro {
class ProcessLauncher;
struct EarlyStart;
}

extern "C" {

struct TessaroShell;

// What the primary's launcher read and started before it loaded the shell
// (both are built from the same sources, in one build).
struct TessaroEarlyStart {
    // Spawns every server of this process, the early one included: its one
    // thread is the parent the children's parent-death signal follows. Lives
    // until the process ends.
    tessaro::ProcessLauncher* processes;
    // Taken over by the shell: the set-up step adopts its server, and every
    // way out before that ends it.
    tessaro::EarlyStart* start;
    // Ends the launcher's own handling of SIGTERM, SIGINT and SIGHUP (which
    // takes the early server down with the launcher); called once the shell
    // has its own, and before the early server is adopted or ended.
    void (*signals_handed_over)();
};

// Called once, in the primary, after it owns the single-instance name and
// before g_application_run. Connects the shell to the application's
// command-line signal and takes `early` over, whatever it answers. Returns
// nothing and prints why on failure.
using TessaroShellCreate = TessaroShell* (*)(GApplication* application, const char* executable_path,
                                             TessaroEarlyStart early);

// A second start's arguments that reached the primary by the fallback channel
// (no session bus). Main thread.
using TessaroShellSecondInstance = void (*)(TessaroShell* shell, const char* const* arguments, int count);

// The final exit, after g_application_run has returned: kills the server if
// still running, joins the tasks, removes the tray. Returns the exit code.
using TessaroShellFinish = int (*)(TessaroShell* shell);

}

#define TESSARO_SHELL_CREATE "tessaro_shell_create"
#define TESSARO_SHELL_SECOND_INSTANCE "tessaro_shell_second_instance"
#define TESSARO_SHELL_FINISH "tessaro_shell_finish"
