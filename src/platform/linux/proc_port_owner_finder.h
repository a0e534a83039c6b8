#pragma once

#include "platform/port_owner_finder.h"

#include <filesystem>

namespace tessaro {

// Reads /proc: the listening sockets of /proc/net/tcp and tcp6 give the
// socket's inode, the descriptors under /proc/<pid>/fd give the process that
// holds it. Processes of other users keep their descriptors to themselves, so
// their listeners are seen but have no owner. Stateless; safe from any thread.
class ProcPortOwnerFinder final : public PortOwnerFinder {
public:
    // `proc` is where procfs is mounted; tests may point it at a tree of their own.
    explicit ProcPortOwnerFinder(std::filesystem::path proc = "/proc") : m_proc(std::move(proc)) {}

    std::expected<std::optional<PortOwner>, std::string> find_owner(std::uint16_t port, const OurServer& ours) override;
    std::expected<PortHolding, std::string> holding(std::uint16_t port, std::uint32_t pid) override;

private:
    std::filesystem::path m_proc;
};

}
