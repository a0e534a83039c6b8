#pragma once

#include <string_view>

namespace tessaro {

// Writes one line (a line end is added) to the error stream. A program of
// the windows subsystem has one only when its starter handed it over; else
// the line goes to the console of the starter, if it has one, which is
// borrowed for this line only: a process still attached to a console is
// ended with it when the user closes that console. Any thread, but meant for
// start-up; a line that has nowhere to go is dropped.
void write_error_line(std::string_view line);

// Start-up, before anything else: leaves a console this process was attached
// to by its starter (wine attaches a program of the windows subsystem to its
// starter's console; Windows does not), for the same reason.
void leave_inherited_console();

}
