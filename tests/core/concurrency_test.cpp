#include "bridge_protocol.h"
#include "command_surface.h"
#include "constants.h"
#include "job_thread.h"
#include "page_channel.h"
#include "server_log.h"
#include "supervisor.h"
#include "test_support.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <functional>
#include <gtest/gtest.h>
#include <future>
#include <thread>

namespace tessaro {
namespace {

using namespace test;

TEST(Concurrency, ConcurrentStartsYieldExactlyOneChild) {
    TestApp t;
    t.create_state();
    constexpr int callers = 16;
    ThreadGate go(callers);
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
    // Notified under the lock: the test may end, and with it this condition
    // variable, as soon as it sees the last answer.
    const auto on_answer = [&](CommandOutcome) {
        std::lock_guard lock(answered_mutex);
        ++answered;
        answered_changed.notify_all();
    };
    ThreadGate go(4);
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

    // Settle: whatever the last command left, the state must match the
    // processes. A child the last stop killed may take a moment to be gone;
    // a child the state lost track of never goes.
    const auto servers = [&] { return count_processes_with(t.resources().string()); };
    EXPECT_TRUE(wait_until([&] { return servers() == (t.state().is_running() ? 1 : 0); }))
        << servers() << " server processes, running " << t.state().is_running();
    const bool running = t.state().is_running();
    if (running) {
        ASSERT_TRUE(t.wait_until_healthy());
    }
    EXPECT_EQ(server_status(t.app()).running, running);

    // And it still works normally afterwards.
    supervisor_stop(t.app());
    EXPECT_FALSE(t.state().is_running());
    ASSERT_TRUE(supervisor_start(t.app(), build_start_options(t.app())).has_value());
    ASSERT_TRUE(t.wait_until_healthy());
    EXPECT_EQ(count_processes_with(t.resources().string()), 1);
}

// Set on the thread that starts in the case below, which never kills: a kill
// there can only be a start ending a child it found still recorded.
thread_local bool t_starting_thread = false;

// A child handle that counts the children a start found still recorded:
// replaced (killed by the start) or dropped while they would still run. A
// stand-in for a real child: the race lies between a few instructions of the
// state's own, and only handles that cost nothing to make let a test run the
// millions of rounds it takes to land in it.
class CountedChild final : public ChildProcess {
public:
    explicit CountedChild(std::atomic<int>& found_recorded) : m_found_recorded(found_recorded) {}
    ~CountedChild() override {
        if (!m_killed) ++m_found_recorded;
    }
    int pid() const override { return 0; }
    std::expected<void, std::string> kill() override {
        m_killed = true;
        if (t_starting_thread) ++m_found_recorded;
        return {};
    }

private:
    std::atomic<int>& m_found_recorded;
    bool m_killed = false;
};

// Starts racing stops' kills, driving the state as supervisor_start and
// supervisor_kill do, then the exit's kill. A start passes the gate only once
// the recorded child has been taken: a kill that took nothing must not clear
// the running flag of a child recorded meanwhile.
TEST(Concurrency, AKillRacingAStartNeverLeavesAChildUntracked) {
    TestApp t;
    t.create_state();
    AppState& state = t.state();
    std::atomic<int> found_recorded{0};
    const auto kill_recorded = [&] {
        if (auto child = state.take_child_for_kill()) (void)child->kill();
    };
    constexpr int rounds = 3000000;
    ThreadGate go(2);
    std::thread starter([&] {
        t_starting_thread = true;
        go.arrive_and_wait();
        for (int i = 0; i < rounds; ++i) {
            if (state.begin_start() != AppState::StartGate::Go) continue;
            const std::uint64_t generation = state.next_generation();
            state.record_started(std::make_unique<CountedChild>(found_recorded), generation, {});
        }
    });
    std::thread killer([&] {
        go.arrive_and_wait();
        for (int i = 0; i < rounds; ++i) kill_recorded();
    });
    starter.join();
    killer.join();
    EXPECT_EQ(found_recorded.load(), 0) << "a start passed the gate while a child was still recorded";

    // Whatever the last round left, the flag and the record agree, and the
    // exit's kill ends the child.
    const bool running = state.is_running();
    state.begin_exit();
    std::unique_ptr<ChildProcess> last = state.take_child_for_kill();
    EXPECT_EQ(last != nullptr, running);
    if (last) (void)last->kill();
    EXPECT_FALSE(state.is_running());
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

// Every stop and restart ends the old child's watcher, a thread that has
// made log entries, while other threads go on making theirs. Whatever a
// thread leaves behind at its end must not reach the heap or another
// thread's entries: the heap stays sound, and every line arrives once,
// stamped as it was made.
TEST(Concurrency, ShortLivedLoggingThreadsLeaveTheHeapAndEveryLineIntact) {
    TestApp t;
    t.create_state();
    constexpr int waves = 1000, per_wave = 6, lines_each = 2;
    constexpr int total = waves * per_wave * lines_each;
    std::atomic<bool> done = false;
    // Meanwhile three long-lived threads make entries and drop them, taking and
    // giving back blocks of the heap the size a thread's own storage has.
    std::vector<std::thread> busy;
    for (int b = 0; b < 3; ++b) {
        busy.emplace_back([&] {
            while (!done) (void)make_log_entry("a busy line that keeps the heap moving", false);
        });
    }
    for (int wave = 0; wave < waves; ++wave) {
        std::vector<std::thread> watchers;
        for (int w = 0; w < per_wave; ++w) {
            watchers.emplace_back([&t, first = (wave * per_wave + w) * lines_each] {
                for (int i = 0; i < lines_each; ++i) {
                    append_log(t.app(), make_log_entry("short-lived line " + std::to_string(first + i), false));
                }
            });
        }
        for (auto& watcher : watchers) watcher.join();
    }
    done = true;
    for (auto& thread : busy) thread.join();
    EXPECT_TRUE(heap_is_intact());

    std::vector<int> arrivals(total, 0);
    int others = 0, unstamped = 0;
    std::string first_unstamped;
    for (const Json& entry : t.events.payloads("server-log")) {
        const std::string text = entry["text"].get<std::string>();
        const std::string ts = entry["ts"].get<std::string>();
        const auto digit = [&](std::size_t i) { return std::isdigit(static_cast<unsigned char>(ts[i])) != 0; };
        const bool stamped = ts.size() == 8 && ts[2] == ':' && ts[5] == ':' &&
                             std::ranges::all_of(std::array<std::size_t, 6>{0, 1, 3, 4, 6, 7}, digit);
        if (!stamped && unstamped++ == 0) first_unstamped = "\"" + ts + "\" on \"" + text + "\"";
        constexpr std::string_view prefix = "short-lived line ";
        if (!text.starts_with(prefix)) {
            ++others;
            continue;
        }
        const int index = std::stoi(text.substr(prefix.size()));
        ASSERT_TRUE(index >= 0 && index < total) << text;
        ++arrivals[static_cast<std::size_t>(index)];
    }
    EXPECT_EQ(unstamped, 0) << "the first: " << first_unstamped;
    EXPECT_EQ(others, 0);
    const auto not_once = std::ranges::find_if(arrivals, [](int n) { return n != 1; });
    EXPECT_TRUE(not_once == arrivals.end()) << "line " << (not_once - arrivals.begin()) << " arrived "
                                          << (not_once == arrivals.end() ? 1 : *not_once) << " times";
    const auto kept = log_snapshot(t.app());
    ASSERT_EQ(kept.size(), LOG_CAPACITY);
    EXPECT_EQ(kept.back().seq, static_cast<std::uint64_t>(total)) << "one number for each line stored";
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

// A UI thread of its own that takes each batch as soon as it is run (a page
// that keeps up), standing in for the web view, which cannot run here.
class ThreadPageHost final : public PageHost {
public:
    void attach(PageChannel& channel) { m_channel = &channel; }
    void post_to_ui(std::move_only_function<void()> fn) override { (void)m_ui.post(std::move(fn)); }
    // The UI thread waits out the delay: nothing else is due on it meanwhile.
    void post_to_ui_after(std::chrono::milliseconds delay, std::move_only_function<void()> fn) override {
        ++m_delayed;
        (void)m_ui.post([this, due = std::chrono::steady_clock::now() + delay, fn = std::move(fn)]() mutable {
            std::this_thread::sleep_until(due);
            fn();
            --m_delayed;
        });
    }
    void run_batch(std::uint64_t id, std::string batch) override {
        for (auto& pair : Json::parse(batch)) delivered.push_back(std::move(pair));
        post_to_ui([this, id] { m_channel->batch_done(id); });
    }
    // Waits until the page has taken everything there is: two rounds on the
    // UI thread that deliver nothing more, with no delayed call waiting. Each
    // delivery posts the report, and the report posts the next batch (or a
    // delayed look, which posts the batch or looks again), so two such quiet
    // rounds in a row mean the queue is empty.
    void wait_until_drained() {
        std::size_t before = static_cast<std::size_t>(-1);
        for (int quiet = 0; quiet < 2;) {
            std::promise<std::size_t> count;
            post_to_ui([&] { count.set_value(delivered.size()); });
            const std::size_t now = count.get_future().get();
            quiet = now == before && m_delayed == 0 ? quiet + 1 : 0;
            before = now;
        }
    }
    std::vector<Json> delivered;  // UI thread only, or once drained

private:
    PageChannel* m_channel = nullptr;
    std::atomic<int> m_delayed{0};  // delayed calls posted and not yet run
    JobThread m_ui;  // last: its jobs use the fields above
};

TEST(Concurrency, ThePageChannelKeepsEachThreadsOrderWhileBatchesGoOut) {
    ThreadPageHost host;
    PageChannel channel(host, LOG_CAPACITY);
    host.attach(channel);
    channel.page_ready();
    constexpr int threads_count = 4, per_thread = 20000;
    ThreadGate go(threads_count);
    std::vector<std::thread> threads;
    for (int t = 0; t < threads_count; ++t) {
        threads.emplace_back([&, t] {
            go.arrive_and_wait();
            for (int i = 0; i < per_thread; ++i) {
                channel.emit_log(LogEntry{"12:00:00", "info", std::to_string(t), std::to_string(i),
                                          static_cast<std::uint64_t>(t * per_thread + i + 1)});
                if (i % 5000 == 0) channel.emit("server-status", Json{{"thread", t}, {"at", i}});
            }
        });
    }
    for (auto& thread : threads) thread.join();
    host.wait_until_drained();
    std::vector<int> last_line(threads_count, -1), last_status(threads_count, -1);
    int statuses = 0;
    for (const Json& pair : host.delivered) {
        if (pair[0] == "server-status") {
            const int t = pair[1]["thread"].get<int>(), at = pair[1]["at"].get<int>();
            EXPECT_GT(at, last_status[t]);
            last_status[t] = at;
            ++statuses;
            continue;
        }
        const int t = std::stoi(pair[1]["tag"].get<std::string>()), i = std::stoi(pair[1]["text"].get<std::string>());
        EXPECT_GT(i, last_line[t]) << "thread " << t;
        last_line[t] = i;
    }
    EXPECT_EQ(statuses, threads_count * (per_thread / 5000));
    // The newest 1000 lines always reach the page; the very last one emitted
    // is some thread's last.
    EXPECT_GE(host.delivered.size() - static_cast<std::size_t>(statuses), LOG_CAPACITY);
    EXPECT_TRUE(std::ranges::find(last_line, per_thread - 1) != last_line.end());
    channel.close();
}

}
}
