#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace tessaro {

// How Tessaro's own rendering server looks from outside: the node shipped
// beside the program running the installation's server script.
struct OurServer {
    std::filesystem::path executable;
    std::filesystem::path script;
};

// The process listening on a loopback port.
struct PortOwner {
    std::uint32_t pid = 0;
    // The program's name as the system reports it (the file name of its
    // executable where it can be read). Outside input: any bytes, any length.
    std::string name;
    // It is `OurServer`: the same executable file and, where the system lets
    // us read the command line, the same script.
    bool is_our_server = false;
};

// Who holds the listeners that take connections to 127.0.0.1:port.
enum class PortHolding {
    Free,     // nothing listens there
    Ours,     // every such listener is held by the given process or its descendants
    Foreign,  // at least one is held by someone else (or by no process we can see)
};

// Finds which process listens on 127.0.0.1:port, or on an address that
// covers it (any address, IPv4 or IPv6). Reads what the system reports at
// that moment, in time linear in the sockets, processes and descriptors it
// looks through; never waits on another process. Safe from any thread.
class PortOwnerFinder {
public:
    virtual ~PortOwnerFinder() = default;
    // No owner (nullopt) when nothing listens there or the listener's process
    // cannot be seen, such as one of another user; an error only when the
    // system's tables cannot be read at all.
    virtual std::expected<std::optional<PortOwner>, std::string> find_owner(std::uint16_t port,
                                                                            const OurServer& ours) = 0;
    // Whether the listeners that take connections to 127.0.0.1:port belong
    // to process `pid` or its descendants. Linear in what it looks through,
    // like find_owner; an error only when the tables cannot be read.
    virtual std::expected<PortHolding, std::string> holding(std::uint16_t port, std::uint32_t pid) = 0;
};

}
