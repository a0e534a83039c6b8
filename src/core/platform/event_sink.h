#pragma once

#include "../json.h"
#include "../log_entry.h"

#include <string_view>

namespace tessaro {

// Pushes named events with JSON payloads to every listener of the program
// (the control window in the desktop build). Safe to call from any thread;
// a failure to deliver is the sink's business and never reaches the caller.
class EventSink {
public:
    virtual ~EventSink() = default;
    virtual void emit(std::string_view event, const Json& payload) = 0;
    // One stored log entry as "server-log". A sink that may never deliver
    // most entries of a flood overrides it to skip building their JSON; it
    // copies what it keeps, since the caller reuses the entry.
    virtual void emit_log(const LogEntry& entry) { emit("server-log", to_json(entry)); }
};

}
