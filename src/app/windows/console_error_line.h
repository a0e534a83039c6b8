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

}
