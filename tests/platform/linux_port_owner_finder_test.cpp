// The /proc lookup of a port's holder against real listeners (python3 and
// node children on free ports), and against a small procfs tree of the
// test's own for what real processes cannot show here (another user's
// listener, an unreadable table).
#include "linux/proc_port_owner_finder.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace tessaro {
namespace {

namespace fs = std::filesystem;

const fs::path PYTHON = TESSARO_PLATFORM_TEST_PYTHON;
const fs::path NODE = TESSARO_PLATFORM_TEST_NODE;

std::string quoted(const std::string& text) {
    std::string out = "'";
    for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// A child process listening on a free port; it prints its pid and the port.
class Listener {
public:
    explicit Listener(const std::string& command) {
        m_pipe = ::popen(("exec " + command).c_str(), "r");
        if (m_pipe == nullptr) return;
        char line[128] = {};
        if (std::fgets(line, sizeof line, m_pipe) != nullptr) {
            std::istringstream(line) >> m_pid >> m_port >> m_name;
        }
    }
    ~Listener() {
        if (m_pid > 0) ::kill(static_cast<pid_t>(m_pid), SIGKILL);
        if (m_pipe != nullptr) ::pclose(m_pipe);
    }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    std::uint32_t pid() const { return m_pid; }
    std::uint16_t port() const { return m_port; }
    // The program's file name as it sees itself, when it says.
    const std::string& name() const { return m_name; }

private:
    std::FILE* m_pipe = nullptr;
    std::uint32_t m_pid = 0;
    std::uint16_t m_port = 0;
    std::string m_name;
};

std::string python_listener(const std::string& address, bool v6_only = false) {
    const std::string script =
        "import os, signal, socket, sys\n"
        "family = socket.AF_INET6 if ':' in sys.argv[1] else socket.AF_INET\n"
        "s = socket.socket(family)\n"
        "if family == socket.AF_INET6: s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, int(sys.argv[2]))\n"
        "s.bind((sys.argv[1], 0))\n"
        "s.listen()\n"
        "print(os.getpid(), s.getsockname()[1], os.path.basename(os.path.realpath(sys.executable)), flush=True)\n"
        "signal.pause()\n";
    return quoted(PYTHON.string()) + " -c " + quoted(script) + " " + quoted(address) + " " + (v6_only ? "1" : "0");
}

bool ipv6_available() {
    return fs::exists("/proc/net/tcp6");
}

TEST(ProcPortOwnerFinder, FindsTheProcessListeningOnThePort) {
    struct Case {
        const char* address;
        bool v6_only;
    };
    for (const Case c : {Case{"127.0.0.1", false}, Case{"0.0.0.0", false}, Case{"::", false}, Case{"::", true},
                         Case{"::ffff:127.0.0.1", false}, Case{"::1", false}}) {
        SCOPED_TRACE(c.address);
        if (std::string(c.address).find(':') != std::string::npos && !ipv6_available()) continue;
        Listener listener(python_listener(c.address, c.v6_only));
        ASSERT_NE(listener.port(), 0) << "the listener did not start";
        const auto found = ProcPortOwnerFinder().find_owner(listener.port(), OurServer{NODE, "/nowhere/server.cjs"});
        ASSERT_TRUE(found.has_value()) << found.error();
        ASSERT_TRUE(found->has_value()) << "no owner found";
        EXPECT_EQ((*found)->pid, listener.pid());
        EXPECT_EQ((*found)->name, listener.name());
        EXPECT_FALSE((*found)->is_our_server);
    }
}

TEST(ProcPortOwnerFinder, APortNobodyListensOnHasNoOwner) {
    std::uint16_t port = 0;
    {
        Listener listener(python_listener("127.0.0.1"));
        port = listener.port();
        ASSERT_NE(port, 0);
    }
    // The listener is gone (killed and reaped): nothing listens there now.
    const auto found = ProcPortOwnerFinder().find_owner(port, OurServer{NODE, "/nowhere/server.cjs"});
    ASSERT_TRUE(found.has_value()) << found.error();
    EXPECT_FALSE(found->has_value());
}

// Our server is our node (followed through the link beside the program)
// running our script; the same node running another script, or another
// program running our script, is not.
TEST(ProcPortOwnerFinder, TellsOurServerFromOthers) {
    char pattern[] = "/tmp/tessaro-owner-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const fs::path root = pattern;
    const fs::path script = root / "resources" / "server" / "server.cjs";
    fs::create_directories(script.parent_path());
    std::ofstream(script) << "const s = require('net').createServer().listen(0, '127.0.0.1', () => {\n"
                             "  console.log(process.pid + ' ' + s.address().port);\n});\n";
    const fs::path beside_us = root / "bin" / "node";
    fs::create_directories(beside_us.parent_path());
    fs::create_symlink(NODE, beside_us);

    Listener server(quoted(beside_us.string()) + " " + quoted(script.string()));
    ASSERT_NE(server.port(), 0);
    struct Case {
        const char* what;
        OurServer ours;
        bool is_ours;
    };
    const Case cases[] = {
        {"our node and our script", {beside_us, script}, true},
        {"the same file by its real path", {fs::canonical(NODE), root / "resources" / "." / "server" / "server.cjs"}, true},
        {"another script", {beside_us, root / "other.cjs"}, false},
        {"another program", {PYTHON, script}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto found = ProcPortOwnerFinder().find_owner(server.port(), c.ours);
        ASSERT_TRUE(found.has_value() && found->has_value());
        EXPECT_EQ((*found)->pid, server.pid());
        EXPECT_EQ((*found)->name, fs::canonical(NODE).filename().string());
        EXPECT_EQ((*found)->is_our_server, c.is_ours);
    }
    fs::remove_all(root);
}

// A procfs of our own: tables as the kernel writes them, descriptors as links.
class FakeProc {
public:
    FakeProc() {
        char pattern[] = "/tmp/tessaro-proc-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) std::abort();
        m_root = pattern;
        fs::create_directories(m_root / "net");
    }
    ~FakeProc() {
        std::error_code ec;
        fs::permissions(m_root, fs::perms::owner_all, ec);
        fs::remove_all(m_root, ec);
    }
    const fs::path& root() const { return m_root; }
    void table(const std::string& name, const std::string& rows) {
        std::ofstream(m_root / "net" / name)
            << "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
            << rows;
    }
    void process(int pid, const std::vector<std::string>& links, const std::string& comm) {
        const fs::path dir = m_root / std::to_string(pid);
        fs::create_directories(dir / "fd");
        for (std::size_t i = 0; i < links.size(); ++i) fs::create_symlink(links[i], dir / "fd" / std::to_string(i));
        std::ofstream(dir / "comm") << comm << "\n";
    }

private:
    fs::path m_root;
};

// 127.0.0.1:3847 listening (state 0A), owned by uid 1001, inode 4711.
const std::string LOOPBACK_ROW =
    "   0: 0100007F:0F07 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1001        0 4711 1 0 100 0 0 10 0\n";

TEST(ProcPortOwnerFinder, ReadsWhatTheTablesAndDescriptorsSay) {
    {
        SCOPED_TRACE("a listener whose process keeps its descriptors to itself (another user)");
        FakeProc proc;
        proc.table("tcp", LOOPBACK_ROW);
        proc.table("tcp6", "");
        proc.process(300, {"/dev/null", "socket:[1234]"}, "other");
        const auto found = ProcPortOwnerFinder(proc.root()).find_owner(3847, OurServer{});
        ASSERT_TRUE(found.has_value()) << found.error();
        EXPECT_FALSE(found->has_value());
    }
    {
        SCOPED_TRACE("the owner's name from comm when its executable cannot be read");
        FakeProc proc;
        proc.table("tcp",
                   // Another port, a connection on the port (not listening), then the listener.
                   "   0: 0100007F:0F08 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000 0 5000 1\n"
                   "   1: 0100007F:0F07 0100007F:9C40 01 00000000:00000000 00:00000000 00000000  1000 0 5001 1\n" +
                       LOOPBACK_ROW);
        proc.process(41, {"socket:[5000]", "socket:[5001]"}, "decoy");
        proc.process(42, {"pipe:[1]", "socket:[4711]"}, "evil\x1b[31m");
        const auto found = ProcPortOwnerFinder(proc.root()).find_owner(3847, OurServer{});
        ASSERT_TRUE(found.has_value() && found->has_value());
        EXPECT_EQ((*found)->pid, 42u);
        EXPECT_EQ((*found)->name, "evil\x1b[31m") << "raw: the line cleans it";
    }
    {
        SCOPED_TRACE("the listener on 127.0.0.1 wins over one on ::1 found first");
        FakeProc proc;
        proc.table("tcp", LOOPBACK_ROW);
        proc.table("tcp6", "   0: 00000000000000000000000001000000:0F07 00000000000000000000000000000000:0000 0A "
                           "00000000:00000000 00:00000000 00000000  1000 0 6000 1\n");
        proc.process(10, {"socket:[6000]"}, "six");
        proc.process(20, {"socket:[4711]"}, "four");
        const auto found = ProcPortOwnerFinder(proc.root()).find_owner(3847, OurServer{});
        ASSERT_TRUE(found.has_value() && found->has_value());
        EXPECT_EQ((*found)->name, "four");
    }
    {
        SCOPED_TRACE("no tcp6 table (IPv6 off) is an empty one; no tcp table is an error");
        FakeProc proc;
        proc.table("tcp", LOOPBACK_ROW);
        proc.process(20, {"socket:[4711]"}, "four");
        const auto found = ProcPortOwnerFinder(proc.root()).find_owner(3847, OurServer{});
        ASSERT_TRUE(found.has_value() && found->has_value());
        fs::remove(proc.root() / "net" / "tcp");
        const auto failed = ProcPortOwnerFinder(proc.root()).find_owner(3847, OurServer{});
        ASSERT_FALSE(failed.has_value());
        EXPECT_EQ(failed.error(), (proc.root() / "net" / "tcp").string() + ": No such file or directory");
    }
}

}
}
