#include "server_log.h"

#include "app.h"
#include "display_text.h"

#include <utility>

namespace tessaro {

void append_log(App& app, LogEntry& entry) {
    entry.seq = app.state().log().append(entry);
    app.services().events.emit_log(entry);
}

std::vector<LogEntry> log_snapshot(App& app) {
    return app.state().log().snapshot();
}

void clear_log(App& app) {
    app.state().log().clear();
}

LogEntry program_log_entry(std::string_view level, std::string text) {
    // A message may quote outside text (a path, an error), shown as a line is.
    if (text::needs_display_cleaning(text)) text = text::clean_for_display(text);
    return LogEntry{clock_stamp(), std::string(level), "Server", std::move(text)};
}

}
