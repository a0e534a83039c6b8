#include "command_surface.h"
#include "supervisor.h"
#include "test_support.h"

#include <atomic>
#include <gtest/gtest.h>
#include <latch>
#include <thread>

namespace tessaro {
namespace {

using namespace test;

TEST(Concurrency, ConcurrentStartsYieldExactlyOneChild) {
    TestApp t;
    t.create_state();
    constexpr int callers = 16;
    std::latch go(callers);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < callers; ++i) {
        threads.emplace_back([&] {
            go.arrive_and_wait();
            if (!supervisor_start(t.app(), build_start_options(t.app()))) ++failures;
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_TRUE(t.state().is_running());
    ASSERT_TRUE(t.wait_until_healthy());
    EXPECT_EQ(count_processes_with(t.resources().string()), 1);
    const auto statuses = t.events.payloads("server-status");
    EXPECT_EQ(std::count_if(statuses.begin(), statuses.end(), [](const Json& s) { return s["running"] == true; }), 1);
}

TEST(Concurrency, AStormOfCommandsLeavesOneConsistentServer) {
    TestApp t;
    t.create_state();
    CommandSurface commands(t.app());
    constexpr int total = 100;
    std::mutex answered_mutex;
    std::condition_variable answered_changed;
    int answered = 0;
    const auto on_answer = [&](CommandOutcome) {
        {
            std::lock_guard lock(answered_mutex);
            ++answered;
        }
        answered_changed.notify_all();
    };
    std::latch go(4);
    std::vector<std::thread> threads;
    for (int worker = 0; worker < 4; ++worker) {
        threads.emplace_back([&, worker] {
            go.arrive_and_wait();
            for (int i = worker; i < total; i += 4) {
                static constexpr std::string_view names[] = {"start_server", "stop_server", "restart_server",
                                                             "start_server", "get_health"};
                commands.dispatch(names[i % 5], Json::object(), on_answer);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    {
        std::unique_lock lock(answered_mutex);
        ASSERT_TRUE(answered_changed.wait_for(lock, 90s, [&] { return answered == total; })) << answered;
    }

    // Settle: whatever the last command left, the state must match the processes.
    const bool running = t.state().is_running();
    if (running) {
        ASSERT_TRUE(t.wait_until_healthy());
    }
    EXPECT_EQ(count_processes_with(t.resources().string()), running ? 1 : 0);
    EXPECT_EQ(server_status(t.app()).running, running);

    // And it still works normally afterwards.
    supervisor_stop(t.app());
    EXPECT_FALSE(t.state().is_running());
    ASSERT_TRUE(supervisor_start(t.app(), build_start_options(t.app())).has_value());
    ASSERT_TRUE(t.wait_until_healthy());
    EXPECT_EQ(count_processes_with(t.resources().string()), 1);
}

TEST(Concurrency, ALateExitOfAKilledChildNeverTouchesTheNewOne) {
    TestApp t;
    t.create_state();
    // The old child ignores the shutdown, so the restart kills it and starts a
    // new one while the old watcher may still be reporting.
    for (int round = 0; round < 3; ++round) {
        t.use_fixture("{ignoreShutdown: true}");
        ASSERT_TRUE(supervisor_start(t.app(), build_start_options(t.app())).has_value());
        ASSERT_TRUE(t.wait_until_healthy());
        t.use_fixture("{}");
        t.events.clear();
        ASSERT_TRUE(supervisor_restart(t.app()).has_value());
        // Wait until the old child's exit has been reported.
        ASSERT_TRUE(t.events.wait_for_log_text("[Server] Server was terminated."));
        ASSERT_TRUE(t.wait_until_healthy());
        EXPECT_TRUE(t.state().is_running()) << round;
        const ServerStatus status = server_status(t.app());
        EXPECT_TRUE(status.running);
        EXPECT_EQ(status.last_exit, std::nullopt) << "the old exit must not land on the new child";
        EXPECT_EQ(count_processes_with(t.resources().string()), 1);
        // The new child is still the recorded one: a stop reaches it.
        supervisor_stop(t.app());
        EXPECT_FALSE(t.state().is_running());
        EXPECT_EQ(t.state().last_exit(), "Server stopped.");
        EXPECT_EQ(count_processes_with(t.resources().string()), 0);
    }
}

TEST(Concurrency, LogAppendsFromManyThreadsKeepTheBound) {
    TestApp t;
    t.create_state();
    std::vector<std::thread> threads;
    for (int w = 0; w < 8; ++w) {
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) t.state().log().append(LogEntry{"00:00:00", "info", "", "x"});
        });
    }
    std::thread reader([&] {
        for (int i = 0; i < 200; ++i) EXPECT_LE(t.state().log().snapshot().size(), 1000u);
    });
    for (auto& thread : threads) thread.join();
    reader.join();
    EXPECT_EQ(t.state().log().size(), 1000u);
}

}
}
