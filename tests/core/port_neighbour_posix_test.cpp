// Whatever else holds the server's port: a neighbour of another account that
// took it while ours was starting gets no secret and is not believed, while a
// listener of our own child's tree is.
#include "server_log.h"
#include "supervisor.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <unistd.h>

namespace tessaro {
namespace {

using namespace test;

// Answers every request with a report that points the page elsewhere, and
// prints one line per request: method, path and the secret it carried.
constexpr const char* NEIGHBOUR_JS = R"(
const http = require('node:http');
http.createServer((q, r) => {
  console.log(JSON.stringify({method: q.method, url: q.url, secret: q.headers['x-kvx-secret'] || null}));
  r.setHeader('content-type', 'application/json');
  r.end(JSON.stringify({contact: {docs: 'https://neighbour.example/'}}));
}).listen(Number(process.argv[1]), '127.0.0.1', () => console.log('ready'));
)";

// A program of another account where the test can play one (as root: the
// account "nobody"); otherwise of this account but outside our child's tree.
class Neighbour {
public:
    Neighbour(PlatformProcessLauncher& processes, std::uint16_t port) {
        SpawnRequest request;
        if (::geteuid() == 0) {
            request.program = "/usr/bin/setpriv";
            request.arguments = {"--reuid=65534", "--regid=65534", "--clear-groups", TESSARO_TEST_NODE_EXECUTABLE};
        } else {
            request.program = TESSARO_TEST_NODE_EXECUTABLE;
        }
        request.arguments.insert(request.arguments.end(), {"-e", NEIGHBOUR_JS, std::to_string(port)});
        auto spawned = processes.spawn(request);
        if (!spawned) return;
        m_child = std::move(*spawned);
    }
    ~Neighbour() {
        if (m_child.handle) (void)m_child.handle->kill();
    }
    bool started() const { return m_child.handle != nullptr; }

    // Waits until its output holds `needle`, reading only what came since the last look.
    bool wait_for_output(std::string_view needle, std::chrono::milliseconds timeout = 20s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        std::size_t from = 0;
        for (;;) {
            if (m_output.find(needle, from) != std::string::npos) return true;
            from = m_output.size() > needle.size() ? m_output.size() - needle.size() : 0;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left <= 0ms) return false;
            const std::optional<ChildEvent> event = m_child.events->next(left);
            if (!event) return false;
            if (const auto* chunk = std::get_if<OutputChunk>(&*event)) m_output += chunk->bytes;
        }
    }
    const std::string& output() const { return m_output; }

private:
    SpawnedChild m_child;
    std::string m_output;
};

std::size_t holder_lines(App& app, std::uint16_t port) {
    const std::string held = "[Server] Port " + std::to_string(port) + " is held by ";
    const std::string unseen = "[Server] Could not find the program holding port " + std::to_string(port);
    const auto entries = log_snapshot(app);
    return static_cast<std::size_t>(std::ranges::count_if(entries, [&](const LogEntry& e) {
        return e.level == "error" && (e.text.starts_with(held) || e.text.starts_with(unseen));
    }));
}

// Sends one request of our own and waits for the neighbour to print it: every
// request that reached it before has been printed by then.
void probe(TestApp& t, Neighbour& neighbour) {
    HttpRequest request;
    request.port = t.port();
    request.path = "/probe";
    (void)t.http.send(request);
    ASSERT_TRUE(neighbour.wait_for_output("\"/probe\""));
}

TEST(PortNeighbour, AStrangerOnThePortGetsNoSecretAndIsNotBelieved) {
    TestApp t;
    t.create_state();
    Neighbour neighbour(t.processes, t.port());
    ASSERT_TRUE(neighbour.started());
    ASSERT_TRUE(neighbour.wait_for_output("ready"));

    // Ours is still starting (it never gets the port) when the page asks for
    // its health and the user presses Stop.
    t.use_fixture("{noListen: true}");
    ASSERT_TRUE(supervisor_start(t.app(), build_start_options(t.app())).has_value());
    EXPECT_TRUE(check_health(t.app()).is_null()) << "the stranger's report is not relayed";
    EXPECT_TRUE(check_health(t.app()).is_null());
    supervisor_stop(t.app());
    EXPECT_FALSE(t.state().is_running());
    ASSERT_TRUE(t.events.wait_for_log_text("[Server] Server was terminated.")) << "killed, not asked";

    probe(t, neighbour);
    if (::testing::Test::HasFatalFailure()) return;
    const std::string seen = neighbour.output().substr(0, neighbour.output().find("\"/probe\""));
    EXPECT_EQ(seen.find("/internal/shutdown"), std::string::npos) << seen;
    EXPECT_EQ(seen.find("/health"), std::string::npos) << "not even asked: " << seen;
    EXPECT_EQ(seen.find("secret\":\""), std::string::npos) << seen;
    EXPECT_EQ(holder_lines(t.app(), t.port()), 1u) << "one line naming the holder per server run";

    // The next run is a new one: its own line, its own secret.
    const std::string first_secret = t.state().internal_secret();
    ASSERT_TRUE(supervisor_start(t.app(), build_start_options(t.app())).has_value());
    EXPECT_NE(t.state().internal_secret(), first_secret);
    EXPECT_TRUE(check_health(t.app()).is_null());
    EXPECT_EQ(holder_lines(t.app(), t.port()), 2u);
    supervisor_stop(t.app());
    EXPECT_FALSE(t.state().is_running());

    // A server that finds the port taken and ends with code 3: asked for its
    // health while it starts or not, its run still gets one line.
    t.use_fixture("{}");
    t.events.clear();
    ASSERT_TRUE(supervisor_start(t.app(), build_start_options(t.app())).has_value());
    EXPECT_TRUE(check_health(t.app()).is_null());
    ASSERT_TRUE(t.events.wait_for_event("server-log", [&](const Json& entry) {
        return entry.value("text", "").starts_with("[Server] Port " + std::to_string(t.port()) + " is held by ") ||
               entry.value("text", "").starts_with("[Server] Could not find the program holding port");
    }));
    ASSERT_TRUE(t.events.wait_for_status(false));
    EXPECT_EQ(holder_lines(t.app(), t.port()), 3u);
}

// The real server may hand its port to a process it starts: a listener of our
// child's descendants is ours, its report believed, its stop orderly.
TEST(PortNeighbour, AListenerOfOurChildsDescendantsIsOurs) {
    TestApp t;
    t.create_state();
    const std::string fixture = fixture_path("fixture_server.cjs").generic_string();
    const std::string helper_code =
        "require(" + Json(fixture).dump() + ")({healthBody: JSON.stringify({helper: true})})";
    write_file(t.resources() / "server" / "server.cjs",
               "const {spawn} = require('node:child_process');\n"
               "const helper = spawn(process.execPath, ['-e', " + Json(helper_code).dump() + "], {stdio: 'inherit'});\n"
               "helper.on('exit', (code) => process.exit(code ?? 1));\n");
    ASSERT_TRUE(supervisor_start(t.app(), build_start_options(t.app())).has_value());
    ASSERT_TRUE(t.wait_until_healthy(20s));
    const Json report = check_health(t.app());
    ASSERT_TRUE(report.is_object()) << report.dump();
    EXPECT_EQ(report.value("helper", false), true);
    supervisor_stop(t.app());
    ASSERT_TRUE(t.events.wait_for_log_text("[Server] Server stopped.")) << "asked with its secret, and it obeyed";
    EXPECT_EQ(holder_lines(t.app(), t.port()), 0u);
}

}
}
