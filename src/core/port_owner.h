#pragma once

#include "app_state.h"
#include "log_entry.h"
#include "platform/port_owner_finder.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

// The log line that names what holds the server's port after the server
// found it taken. The lookup runs on the output watcher's thread, after the
// exit has been recorded and published, so nothing waits for it: not the
// page, not a stop, not the final exit (which gives up on tasks after its
// own short bound).
namespace tessaro {

class App;

// Longest program name shown, in characters; longer names end in "…".
inline constexpr std::size_t PORT_OWNER_NAME_LIMIT = 64;
// Longest lookup error shown, in characters.
inline constexpr std::size_t PORT_OWNER_ERROR_LIMIT = 200;

using PortOwnerLookup = std::expected<std::optional<PortOwner>, std::string>;

// A name or text from outside made fit for one log line: valid UTF-8, no
// control characters or direction overrides (each becomes U+FFFD), at most
// `limit` characters.
std::string displayable_name(std::string_view raw, std::size_t limit);

// "[Server] Port 3847 is held by …": the text of the line for a lookup's result.
std::string port_owner_text(std::uint16_t port, const PortOwnerLookup& lookup);

// The entry: tag "Server", level "error" like the exit it explains, so the
// Errors filter keeps the two together.
LogEntry port_owner_entry(std::uint16_t port, const PortOwnerLookup& lookup);

// Who holds the server's port as seen from the recorded child: Ours only when
// every listener there belongs to that child or its descendants (remembered
// for the child's life once seen). When the port is held by someone else, or
// cannot be checked, one "error" line per child names the holder. Without a
// finder nothing can be proven, and the port counts as free.
PortHolding child_port_holding(App& app, const AppState::ChildRecord& child);

// Looks up the holder of the server's port and appends the line. Does
// nothing once the program has begun to exit, or without a finder.
void report_port_owner(App& app);

}
