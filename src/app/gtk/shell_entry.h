#pragma once

// The boundary between the launcher `tessaro` and the desktop shell library
// it loads. The launcher links GIO only, so a second start (every opened
// tessaro:// link is one) hands over without paying for WebKit's start-up;
// only the primary instance loads the window, page and tray.

#include <gio/gio.h>

extern "C" {

struct TessaroShell;

// Called once, in the primary, after it owns the single-instance name and
// before g_application_run. Connects the shell to the application's
// command-line signal. Returns nothing and prints why on failure.
using TessaroShellCreate = TessaroShell* (*)(GApplication* application, const char* executable_path);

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
