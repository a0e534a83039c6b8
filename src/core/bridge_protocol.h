#pragma once

#include "command_surface.h"
#include "json.h"
#include "log_entry.h"

#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace tessaro {

// What crosses between the page and the program, as text, so a page host only
// moves strings: a call is the JSON text {"name": ..., "args": {...}}, its
// answer the JSON text {"ok": bool, "value": ...}, and events travel in
// batches, a JSON array of ["name", payload] pairs that the injected script
// hands to its listeners in order. Everything here is pure and safe from any
// thread.

struct PageCall {
    std::string name;
    Json args;  // an object when the page sent none
};

// Reads a call. The error is the answer's value: "invalid call" for text that
// is not a call, "unknown command: {name}" for a name the program does not
// have (so no command body ever sees it).
std::expected<PageCall, std::string> parse_page_call(std::string_view text);

// {"ok": ..., "value": ...}; invalid UTF-8 in a value becomes U+FFFD.
std::string encode_answer(const CommandOutcome& outcome);

// Answers one call from the page: parses it, runs it on the command surface and
// hands the encoded answer to `reply`, exactly once. Sync commands reply
// before this returns; async ones reply later from a worker thread.
void handle_page_call(CommandSurface& commands, std::string_view text,
                      std::move_only_function<void(std::string answer)> reply);

// One event as a batch element: ["name",payload].
std::string encode_event(std::string_view name, const Json& payload);
// A stored log entry as ["server-log",{"ts","level","tag","text","seq"}],
// written directly: a flood encodes many of them on the main thread.
std::string encode_log_event(const LogEntry& entry);

// Joins encoded events into the batch text: a JSON array.
std::string join_batch(std::span<const std::string> events);

// For hosts that can only run script text: a statement that hands the batch to
// the page. The batch goes in as one JSON string literal that the page parses,
// never spliced in as code.
std::string batch_script(std::string_view batch);

// The page-side function the batch is handed to (bridge.js defines it).
inline constexpr std::string_view PAGE_BATCH_FUNCTION = "window.__tessaroEmitBatch";

}
