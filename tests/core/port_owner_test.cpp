// The line that names what holds the server's port: its wording for each
// outcome of the lookup, and what becomes of a program name from outside.
#include "port_owner.h"

#include <gtest/gtest.h>

#include <string>

namespace tessaro {
namespace {

PortOwnerLookup owner(std::uint32_t pid, std::string name, bool ours = false) {
    return std::optional<PortOwner>(PortOwner{pid, std::move(name), ours});
}

TEST(PortOwnerLine, NamesTheHolderOrSaysWhyItCannot) {
    struct Case {
        const char* what;
        PortOwnerLookup lookup;
        std::string text;
    };
    const Case cases[] = {
        {"found", owner(4242, "python3.11"), "[Server] Port 3847 is held by python3.11 (process 4242)."},
        {"our own earlier server", owner(77, "node", true),
         "[Server] Port 3847 is held by an earlier Tessaro rendering server (node, process 77)."},
        {"our own, name unreadable", owner(77, "", true),
         "[Server] Port 3847 is held by an earlier Tessaro rendering server (process 77)."},
        {"found, name unreadable", owner(9, ""),
         "[Server] Port 3847 is held by process 9 (its program name could not be read)."},
        {"not found", std::optional<PortOwner>(),
         "[Server] Could not find the program holding port 3847 \u2014 it may belong to another user."},
        {"lookup error", std::unexpected(std::string("/proc/net/tcp: Permission denied")),
         "[Server] Could not look up the program holding port 3847: /proc/net/tcp: Permission denied."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const LogEntry entry = port_owner_entry(3847, c.lookup);
        EXPECT_EQ(entry.text, c.text);
        EXPECT_EQ(entry.tag, "Server");
        // With the exit it explains, whatever the name says.
        EXPECT_EQ(entry.level, "error");
        EXPECT_EQ(entry.ts.size(), 8u);
    }
    EXPECT_EQ(port_owner_text(50123, owner(1, "x")), "[Server] Port 50123 is held by x (process 1).");
}

// Any local program can hold the port, under a name of its choosing.
TEST(PortOwnerLine, AHostileNameStaysOnOneShortReadableLine) {
    const std::string ffff = "\xEF\xBF\xBD";
    const std::string ellipsis = "\xE2\x80\xA6";
    struct Case {
        const char* what;
        std::string name;
        std::string shown;
    };
    const Case cases[] = {
        {"a forged second line", "evil\n[Server] Server stopped.", "evil" + ffff + "[Server] Server stopped."},
        {"carriage return, tab, NUL, DEL", std::string("a\rb\tc\0d\x7F", 8), "a" + ffff + "b" + ffff + "c" + ffff + "d" + ffff},
        {"colour escape", "\x1B[31mred", ffff + "[31mred"},
        {"C1 control (NEL, CSI)", "a\xC2\x85" "b\xC2\x9B", "a" + ffff + "b" + ffff},
        {"direction override and isolate", "exe.\xE2\x80\xAEtxt\xE2\x81\xA6", "exe." + ffff + "txt" + ffff},
        {"invalid UTF-8", "\xFF\xFEnode\xC3", ffff + ffff + "node" + ffff},
        {"exactly the limit", std::string(64, 'a'), std::string(64, 'a')},
        {"one over the limit", std::string(65, 'a'), std::string(64, 'a') + ellipsis},
        {"very long", std::string(1 << 20, 'b'), std::string(64, 'b') + ellipsis},
        {"long in four-byte characters", [] {
             std::string s;
             for (int i = 0; i < 100; ++i) s += "\xF0\x9F\x98\x80";
             return s;
         }(),
         [] {
             std::string s;
             for (int i = 0; i < 64; ++i) s += "\xF0\x9F\x98\x80";
             return s + "\xE2\x80\xA6";
         }()},
        {"accents kept", "d\xC3\xA9mon", "d\xC3\xA9mon"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(displayable_name(c.name, PORT_OWNER_NAME_LIMIT), c.shown);
        EXPECT_EQ(port_owner_text(3847, owner(5, c.name)), "[Server] Port 3847 is held by " + c.shown + " (process 5).");
    }
    // An error text is cleaned the same way.
    EXPECT_EQ(port_owner_text(3847, std::unexpected(std::string("bad\ntable"))),
              "[Server] Could not look up the program holding port 3847: bad" + ffff + "table.");
}

}
}
