#include "port_owner.h"

#include "app.h"
#include "server_log.h"
#include "supervisor.h"
#include "text.h"

#include <cstdint>
#include <utility>

namespace tessaro {
namespace {

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";
constexpr std::string_view ELLIPSIS = "\xE2\x80\xA6";

// Length of the UTF-8 sequence that begins with this lead byte (input valid).
std::size_t sequence_length(unsigned char lead) {
    if (lead < 0x80) return 1;
    if (lead < 0xE0) return 2;
    if (lead < 0xF0) return 3;
    return 4;
}

char32_t decode(std::string_view s) {
    const auto b = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(s[i])); };
    switch (s.size()) {
    case 1: return b(0);
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    }
}

// Characters that would break the line or change how the text around them
// reads: C0 and C1 controls, DEL, and the bidirectional marks, embeddings,
// overrides and isolates.
bool is_unsafe(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F ||
           (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

OurServer our_server(const App& app) {
    const AppConfig& config = app.config();
    return OurServer{config.sidecar_dir / ("node" + config.executable_suffix),
                     server_resources_dir(app) / "server" / "server.cjs"};
}

}

std::string displayable_name(std::string_view raw, std::size_t limit) {
    // Only the first `limit` characters are shown: at most 4 bytes each.
    const bool longer_than_read = raw.size() > limit * 4;
    const std::string valid = text::decode_utf8_lossy(raw.substr(0, limit * 4));
    std::string out;
    out.reserve(valid.size());
    std::size_t shown = 0;
    std::size_t pos = 0;
    while (pos < valid.size()) {
        if (shown == limit) break;
        const std::size_t len = sequence_length(static_cast<unsigned char>(valid[pos]));
        const std::string_view sequence = std::string_view(valid).substr(pos, len);
        out.append(is_unsafe(decode(sequence)) ? REPLACEMENT : sequence);
        pos += len;
        ++shown;
    }
    if (pos < valid.size() || longer_than_read) out.append(ELLIPSIS);
    return out;
}

std::string port_owner_text(std::uint16_t port, const PortOwnerLookup& lookup) {
    const std::string port_text = std::to_string(port);
    if (!lookup) {
        return "[Server] Could not look up the program holding port " + port_text + ": " +
               displayable_name(lookup.error(), PORT_OWNER_ERROR_LIMIT) + ".";
    }
    if (!lookup->has_value()) {
        return "[Server] Could not find the program holding port " + port_text +
               " \u2014 it may belong to another user.";
    }
    const PortOwner& owner = **lookup;
    const std::string pid = std::to_string(owner.pid);
    const std::string name = displayable_name(owner.name, PORT_OWNER_NAME_LIMIT);
    if (owner.is_our_server) {
        return "[Server] Port " + port_text + " is held by an earlier Tessaro rendering server (" +
               (name.empty() ? "" : name + ", ") + "process " + pid + ").";
    }
    if (name.empty()) {
        return "[Server] Port " + port_text + " is held by process " + pid + " (its program name could not be read).";
    }
    return "[Server] Port " + port_text + " is held by " + name + " (process " + pid + ").";
}

LogEntry port_owner_entry(std::uint16_t port, const PortOwnerLookup& lookup) {
    return program_log_entry("error", port_owner_text(port, lookup));
}

PortHolding child_port_holding(App& app, const AppState::ChildRecord& child) {
    AppState& state = app.state();
    if (state.port_proven(child.generation)) return PortHolding::Ours;
    PortOwnerFinder* finder = app.services().port_owners;
    if (finder == nullptr) return PortHolding::Free;
    const std::uint16_t port = app.config().server_port;
    const auto holding = finder->holding(port, child.pid);
    if (holding && *holding == PortHolding::Ours) {
        state.mark_port_proven(child.generation);
        return PortHolding::Ours;
    }
    if (holding && *holding == PortHolding::Free) return PortHolding::Free;
    if (state.claim_holder_report(child.generation) && !state.exiting()) {
        const PortOwnerLookup lookup = holding ? finder->find_owner(port, our_server(app))
                                               : PortOwnerLookup(std::unexpected(holding.error()));
        append_log(app, port_owner_entry(port, lookup));
    }
    return PortHolding::Foreign;
}

void report_port_owner(App& app) {
    PortOwnerFinder* finder = app.services().port_owners;
    if (finder == nullptr || app.state().exiting()) return;
    const std::uint16_t port = app.config().server_port;
    const PortOwnerLookup lookup = finder->find_owner(port, our_server(app));
    // The lookup may have taken a moment; a program on its way out shows nothing.
    if (app.state().exiting()) return;
    append_log(app, port_owner_entry(port, lookup));
}

}
