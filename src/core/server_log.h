#pragma once

#include "log_entry.h"

#include <vector>

namespace tessaro {

class App;

// Stores the entry in the log buffer, gives it the number it was stored
// under (entry.seq) and pushes it to the window as "server-log". Safe from any
// thread; the event goes out after the buffer's lock is released. Copies what
// it keeps, so a caller may refill the same entry for the next line.
void append_log(App& app, LogEntry& entry);
inline void append_log(App& app, LogEntry&& entry) { append_log(app, entry); }

// Every stored entry, oldest first.
std::vector<LogEntry> log_snapshot(App& app);

// Empties the buffer; sends no event.
void clear_log(App& app);

// A program message about the server, stamped now (tag "Server").
LogEntry program_log_entry(std::string_view level, std::string text);

}
