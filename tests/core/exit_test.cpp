#include "command_surface.h"
#include "launch_actions.h"
#include "port_owner.h"
#include "server_log.h"
#include "settings.h"
#include "setup.h"
#include "supervisor.h"
#include "test_support.h"
#include "tray_actions.h"

#include <atomic>
#include <future>
#include <gtest/gtest.h>

namespace tessaro {
namespace {

using namespace test;

// Answers of commands dispatched during a case, kept for its checks.
struct Answers {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<std::string, CommandOutcome>> received;

    CommandCompletion for_command(std::string name) {
        return [this, name = std::move(name)](CommandOutcome outcome) {
            // Notified under the lock: the waiter may end the case, and with
            // it these answers, as soon as it sees the last one.
            std::lock_guard lock(mutex);
            received.emplace_back(name, std::move(outcome));
            changed.notify_all();
        };
    }
    std::optional<CommandOutcome> wait_for(std::string_view name, std::chrono::milliseconds timeout = 20s) {
        std::unique_lock lock(mutex);
        std::optional<CommandOutcome> found;
        changed.wait_for(lock, timeout, [&] {
            for (const auto& [command, outcome] : received) {
                if (command == name) found = outcome;
            }
            return found.has_value();
        });
        return found;
    }
    bool answered(std::string_view name) {
        std::lock_guard lock(mutex);
        return std::ranges::any_of(received, [&](const auto& r) { return r.first == name; });
    }
};

struct Exit {
    explicit Exit(TestApp& app) : t(app) {}

    TestApp& t;
    CommandSurface commands{t.app()};
    Answers answers;
    fs::path shutdowns = t.root() / "shutdowns.jsonl";

    std::size_t shutdown_requests() const {
        std::size_t lines = 0;
        for (const char c : read_file(shutdowns)) lines += c == '\n';
        return lines;
    }
    // Waits until the server has received `count` shutdown requests: a stop
    // is then waiting for it to end.
    bool wait_for_shutdown_requests(std::size_t count) {
        return wait_until([&] { return fs::exists(shutdowns) && shutdown_requests() >= count; });
    }
    void dispatch(std::string name, Json arguments = Json::object()) {
        commands.dispatch(name, arguments, answers.for_command(name));
    }
};

// The rest of the final exit after the bounded part: the tasks the exit left
// running end within their own time limits. On a thread with a guard, so a
// task that never ends shows as a failure instead of a hung suite.
bool remaining_tasks_end(TestApp& t) {
    auto finished = std::async(std::launch::async, [&] { t.app().shut_down(); });
    if (finished.wait_for(30s) == std::future_status::ready) return true;
    // Unblock it so the test can end: kill whatever it waits on.
    while (finished.wait_for(100ms) != std::future_status::ready) supervisor_kill(t.state());
    return false;
}

std::string fixture_with_shutdown_file(const Exit& e, bool ignore) {
    return std::string("{") + (ignore ? "ignoreShutdown: true, " : "") +
           "shutdownFile: " + Json(e.shutdowns.string()).dump() + "}";
}

// Every health poll, stop and restart is a task; they share a few lasting
// threads instead of starting one each.
TEST(Concurrency, CommandTasksShareASmallPool) {
    TestApp t;
    t.create_state();
    Exit e(t);
    constexpr std::size_t polls = 200;
    for (std::size_t i = 0; i < polls; ++i) e.dispatch("get_health");
    std::unique_lock lock(e.answers.mutex);
    ASSERT_TRUE(e.answers.changed.wait_for(lock, 60s, [&] { return e.answers.received.size() == polls; }));
    for (const auto& [name, outcome] : e.answers.received) EXPECT_TRUE(outcome.value.is_null());
    EXPECT_LE(t.app().tasks().worker_count(), TaskRunner::MAX_WORKERS);
}

// Quit (or SIGTERM, which ends the event loop without the orderly stop) while
// another operation is in flight. Every case ends with the exit code 0, no
// server process, nothing started after the exit began, and the final exit
// returning instead of waiting on a task that never ends.
TEST(Concurrency, QuitWhileAnotherOperationRunsEndsWithNoServerLeft) {
    struct Case {
        const char* name;
        bool server_running;
        bool server_ignores_shutdown;
        // Puts the other operation in flight.
        std::function<void(Exit&)> before;
        bool quit_from_tray;
        // Runs while the quit's orderly stop waits for the server.
        std::function<void(Exit&)> during_quit;
        // A request still waits out its time limit when the exit ends.
        bool request_outlives_exit = false;
    };
    const auto tray_restart_waiting = [](Exit& e) {
        handle_tray_menu(e.t.app(), "restart");
        ASSERT_TRUE(e.wait_for_shutdown_requests(1));
    };
    const std::vector<Case> cases = {
        {"tray restart waiting for a server slow to stop", true, true, tray_restart_waiting, true, nullptr},
        {"SIGTERM while a tray restart waits", true, true, tray_restart_waiting, false, nullptr},
        {"restart command", true, true,
         [](Exit& e) {
             e.dispatch("restart_server");
             ASSERT_TRUE(e.wait_for_shutdown_requests(1));
         },
         true, nullptr},
        {"save and restart", true, true,
         [](Exit& e) {
             e.dispatch("save_settings", {{"settings", {{"browserPath", "/opt/b"}, {"autostartServer", true}}}});
             ASSERT_TRUE(e.answers.wait_for("save_settings")->ok);
             e.dispatch("restart_server");
             ASSERT_TRUE(e.wait_for_shutdown_requests(1));
         },
         true, nullptr},
        {"stop command", true, true,
         [](Exit& e) {
             e.dispatch("stop_server");
             ASSERT_TRUE(e.wait_for_shutdown_requests(1));
         },
         true, nullptr},
        {"start command during the quit", true, true, nullptr, true,
         [](Exit& e) {
             ASSERT_TRUE(e.wait_for_shutdown_requests(1));
             e.dispatch("start_server");
             const auto answer = e.answers.wait_for("start_server");
             ASSERT_TRUE(answer.has_value());
             EXPECT_FALSE(answer->ok);
             EXPECT_EQ(answer->value, EXITING_TEXT);
             // A restart now stops along with the quit and starts nothing.
             e.dispatch("restart_server");
         },
         },
        {"launch link during the quit", true, true, nullptr, true,
         [](Exit& e) {
             ASSERT_TRUE(e.wait_for_shutdown_requests(1));
             const auto entries = e.t.state().log().size();
             handle_launch_urls(e.t.app(), {"tessaro://start"});
             EXPECT_EQ(e.t.state().log().size(), entries) << "a link during the quit logs nothing";
         }},
        {"launch link racing the quit, server stopped", false, false, nullptr, true,
         [](Exit& e) { handle_launch_urls(e.t.app(), {"tessaro://start"}); }},
        // Only our own child is asked for its health: a stranger holding
        // the port gets no request, so none is left waiting at the exit.
        {"health request while a stranger holds the port, server stopped", false, false,
         [](Exit& e) {
             e.dispatch("get_health");
             std::unique_lock lock(e.answers.mutex);
             ASSERT_TRUE(e.answers.changed.wait_for(lock, 10s, [&] { return !e.answers.received.empty(); }));
             EXPECT_TRUE(e.answers.received.front().second.value.is_null());
         },
         true, nullptr, false},
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestApp t;
        t.create_state();
        Exit e(t);
        t.use_fixture(fixture_with_shutdown_file(e, c.server_ignores_shutdown));
        // With the server stopped, a listener that never answers keeps a health
        // request in flight for its whole time limit.
        std::optional<PortHolder> silent;
        if (c.server_running) {
            ASSERT_TRUE(supervisor_start(t.app(), build_start_options(t.app())).has_value());
            ASSERT_TRUE(t.wait_until_healthy());
        } else {
            silent.emplace(t.port());
            ASSERT_TRUE(silent->listening());
        }
        if (c.before) c.before(e);
        if (::testing::Test::HasFatalFailure()) return;
        // Quit no longer queues behind the pool: the request must be in
        // flight, not merely queued (the exit drops queued tasks), before it.
        if (c.request_outlives_exit) {
            ASSERT_TRUE(silent->wait_for_client(10s));
        }

        if (c.quit_from_tray) {
            handle_tray_menu(t.app(), "quit");
            if (c.during_quit) c.during_quit(e);
            if (::testing::Test::HasFatalFailure()) return;
            ASSERT_TRUE(t.shell.wait_for_exit(20s));
            EXPECT_EQ(t.shell.exit_code(), 0);
        }
        const auto starts_before_exit = t.events.payloads("server-status").size();
        on_final_exit(t.app());
        const bool all_ended = t.app().exit_within(EXIT_TASK_WAIT);
        if (c.request_outlives_exit) {
            // The health request waits out its time limit; the exit does not.
            EXPECT_FALSE(all_ended);
            EXPECT_FALSE(e.answers.answered("get_health")) << "the exit waited for the request";
        }
        ASSERT_TRUE(remaining_tasks_end(t)) << "a task of the exit never ended";
        EXPECT_FALSE(t.state().is_running());
        EXPECT_EQ(count_processes_with(t.resources().string()), 0);
        const auto statuses = t.events.payloads("server-status");
        for (std::size_t i = starts_before_exit; i < statuses.size(); ++i) {
            EXPECT_EQ(statuses[i]["running"], false) << "a server was started after the exit began";
        }
        // Nothing can start any more.
        const auto refused = supervisor_start(t.app(), build_start_options(t.app()));
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error(), EXITING_TEXT);
    }
}


// Health requests that hang until released once armed, as an answer whose
// parsing never ends would; everything else goes to the real client.
class HangingHealthClient final : public HttpClient {
public:
    std::expected<HttpResponse, std::string> send(const HttpRequest& request) override {
        {
            std::unique_lock lock(m_mutex);
            if (request.path == "/health" && m_armed) {
                ++m_hanging;
                m_changed.notify_all();
                m_changed.wait(lock, [&] { return m_released; });
                return std::unexpected("released");
            }
        }
        return m_real.send(request);
    }
    void arm() {
        std::lock_guard lock(m_mutex);
        m_armed = true;
    }
    bool wait_for_hanging(std::size_t count) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, 20s, [&] { return m_hanging >= count; });
    }
    void release() {
        {
            std::lock_guard lock(m_mutex);
            m_released = true;
        }
        m_changed.notify_all();
    }

private:
    PlatformHttpClient m_real;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_armed = false;
    bool m_released = false;
    std::size_t m_hanging = 0;
};

// Tasks that hold a pool worker until released.
struct HeldTasks {
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t started = 0;
    bool released = false;

    void hold(App& app) {
        app.tasks().spawn([this] {
            std::unique_lock lock(mutex);
            ++started;
            changed.notify_all();
            changed.wait(lock, [&] { return released; });
        });
    }
    bool wait_for_started(std::size_t count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 20s, [&] { return started >= count; });
    }
    void release() {
        {
            std::lock_guard lock(mutex);
            released = true;
        }
        changed.notify_all();
    }
};

// Quit with every pool worker held by a task that does not end (and more
// queued behind them): the orderly stop and the exit request still run at
// once, and the final exit returns although the tasks go on.
TEST(Concurrency, QuitEndsWhileEveryWorkerIsHeld) {
    struct Case {
        const char* name;
        bool health_polls;  // held by hanging health requests, else by plain tasks
    };
    const Case cases[] = {{"plain tasks", false}, {"health polls whose answers never end", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HangingHealthClient client;
        HeldTasks held;
        TestApp t(TestApp::Options{.http = &client});
        t.create_state();
        Exit e(t);
        t.use_fixture(fixture_with_shutdown_file(e, false));
        ASSERT_TRUE(supervisor_start(t.app(), build_start_options(t.app())).has_value());
        ASSERT_TRUE(t.wait_until_healthy());

        if (c.health_polls) {
            client.arm();
            for (std::size_t i = 0; i <= TaskRunner::MAX_WORKERS; ++i) e.dispatch("get_health");
            ASSERT_TRUE(client.wait_for_hanging(TaskRunner::MAX_WORKERS));
        } else {
            for (std::size_t i = 0; i <= TaskRunner::MAX_WORKERS; ++i) held.hold(t.app());
            ASSERT_TRUE(held.wait_for_started(TaskRunner::MAX_WORKERS));
        }

        handle_tray_menu(t.app(), "quit");
        // The orderly stop's own bound (request time limit, then the polls)
        // with room to spare; a quit queued behind the held workers never
        // gets there.
        const bool exited = t.shell.wait_for_exit(REQUEST_TIME_LIMIT + STOP_POLLS * STOP_POLL_INTERVAL + 5s);
        EXPECT_TRUE(exited) << "Quit waited behind the busy workers";
        if (exited) {
            EXPECT_EQ(t.shell.exit_code(), 0);
            EXPECT_EQ(e.shutdown_requests(), 1u) << "the server was stopped in order";
            EXPECT_TRUE(wait_until([&] { return count_processes_with(t.resources().string()) == 0; }))
                << "a server was left";
            on_final_exit(t.app());
            EXPECT_FALSE(t.app().exit_within(EXIT_TASK_WAIT)) << "the held tasks were expected to outlast the exit";
        }
        client.release();
        held.release();
        ASSERT_TRUE(remaining_tasks_end(t));
        EXPECT_EQ(count_processes_with(t.resources().string()), 0);
    }
}

// The lookup of what holds a taken port runs on the watcher after the exit
// is recorded and published: a lookup that does not come back holds up
// neither the page's status nor Quit, and a lookup that ends after the exit
// began adds nothing.
TEST(Concurrency, AStuckLookupOfThePortsHolderHoldsUpNothing) {
    TestApp t;
    t.create_state();
    t.use_fixture("{exitAtOnce: 3}");
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> entered = false;
    t.port_owners.replace_with = [&entered, released](std::uint16_t, const OurServer&) -> PortOwnerLookup {
        entered = true;
        released.wait();
        return std::optional<PortOwner>(PortOwner{1, "late", false});
    };

    ASSERT_TRUE(supervisor_start(t.app(), build_start_options(t.app())).has_value());
    ASSERT_TRUE(wait_until([&] { return entered.load(); }, 20s));
    EXPECT_TRUE(t.events.wait_for_status(false)) << "the status waits for the lookup";
    EXPECT_EQ(t.state().last_exit(), exit_message(3, t.port()));

    handle_tray_menu(t.app(), "quit");
    ASSERT_TRUE(t.shell.wait_for_exit(20s)) << "Quit waits for the lookup";
    on_final_exit(t.app());
    const auto exit_began = std::chrono::steady_clock::now();
    EXPECT_FALSE(t.app().exit_within(EXIT_TASK_WAIT)) << "the watcher is still in the lookup";
    EXPECT_LT(std::chrono::steady_clock::now() - exit_began, 5s) << "the final exit waited for the lookup";

    release.set_value();
    ASSERT_TRUE(remaining_tasks_end(t));
    for (const auto& entry : log_snapshot(t.app())) {
        EXPECT_EQ(entry.text.find("is held by"), std::string::npos) << "a line added after the exit began";
    }
}

}
}
