#pragma once

#include "platform/port_owner_finder.h"

namespace tessaro {

// The system's TCP tables with owning process ids (IPv4 and IPv6 listeners)
// and the process's image name. A process of another user, or a protected
// one, is found with its id but may keep its name to itself. Stateless; safe
// from any thread.
class WindowsPortOwnerFinder final : public PortOwnerFinder {
public:
    std::expected<std::optional<PortOwner>, std::string> find_owner(std::uint16_t port, const OurServer& ours) override;
    std::expected<PortHolding, std::string> holding(std::uint16_t port, std::uint32_t pid) override;
};

}
