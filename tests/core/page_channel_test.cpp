#include "bridge_protocol.h"
#include "constants.h"
#include "page_channel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tessaro {
namespace {

// Stands in for a web view, which cannot run in the core suites: the test
// thread plays the UI thread, running what was posted and taking batches, and
// plays the clock: a delayed call runs with the next round, once the clock has
// been moved on to its time.
class RecordingPageHost final : public PageHost {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    void post_to_ui(std::move_only_function<void()> fn) override {
        std::lock_guard lock(m_mutex);
        m_posted.push_back(Posted{std::nullopt, std::move(fn)});
    }
    void post_to_ui_after(std::chrono::milliseconds delay, std::move_only_function<void()> fn) override {
        std::lock_guard lock(m_mutex);
        delays.push_back(delay);
        m_posted.push_back(Posted{m_now + delay, std::move(fn)});
    }
    void run_batch(std::uint64_t id, std::string batch) override {
        EXPECT_FALSE(in_flight) << "a second batch while one is in flight";
        in_flight = id;
        Json parsed = Json::parse(batch);
        for (auto& pair : parsed) delivered.push_back(std::move(pair));
        ++batches;
        largest_batch = std::max(largest_batch, parsed.size());
        sent_at.push_back(now());
    }

    // Runs what was posted until nothing is left.
    void run_posted() {
        for (;;) {
            std::vector<Posted> jobs;
            {
                std::lock_guard lock(m_mutex);
                jobs.swap(m_posted);
            }
            if (jobs.empty()) return;
            for (auto& job : jobs) {
                if (job.due) advance_to(*job.due);
                job.fn();
            }
        }
    }
    // Plays the UI thread up to `until`: runs what is due by then, in time
    // order, while the page (`taker`) takes each batch at once.
    void run_until(TimePoint until, PageChannel& taker) {
        for (;;) {
            std::optional<Posted> job;
            {
                std::lock_guard lock(m_mutex);
                auto next = m_posted.end();
                for (auto it = m_posted.begin(); it != m_posted.end(); ++it) {
                    const TimePoint due = it->due.value_or(m_now);
                    if (due <= until && (next == m_posted.end() || due < next->due.value_or(m_now))) next = it;
                }
                if (next != m_posted.end()) {
                    job = std::move(*next);
                    m_posted.erase(next);
                }
            }
            if (!job) break;
            if (job->due) advance_to(*job->due);
            job->fn();
            if (in_flight) taker.batch_done(*std::exchange(in_flight, std::nullopt));
        }
        advance_to(until);
    }
    std::size_t posted() {
        std::lock_guard lock(m_mutex);
        return m_posted.size();
    }
    // The page takes every batch as it comes, until the queue is empty.
    void drain(PageChannel& channel) {
        run_posted();
        while (in_flight) {
            const std::uint64_t id = *std::exchange(in_flight, std::nullopt);
            channel.batch_done(id);
            run_posted();
        }
    }

    TimePoint now() {
        std::lock_guard lock(m_mutex);
        return m_now;
    }
    void advance(std::chrono::milliseconds by) {
        std::lock_guard lock(m_mutex);
        m_now += by;
    }

    std::optional<std::uint64_t> in_flight;
    std::vector<Json> delivered;  // ["name", payload] in the order the page got them
    std::size_t batches = 0;
    std::size_t largest_batch = 0;
    std::vector<std::chrono::milliseconds> delays;  // of the delayed calls, in order
    std::vector<TimePoint> sent_at;                  // of each batch

private:
    struct Posted {
        std::optional<TimePoint> due;
        std::move_only_function<void()> fn;
    };
    void advance_to(TimePoint due) {
        std::lock_guard lock(m_mutex);
        m_now = std::max(m_now, due);
    }

    std::mutex m_mutex;
    std::vector<Posted> m_posted;
    // Far from zero: a channel that never sent must not look as if it just had.
    TimePoint m_now = TimePoint{} + std::chrono::hours(1);
};

LogEntry numbered(std::uint64_t seq) {
    return LogEntry{"12:00:00", "info", "", "line " + std::to_string(seq), seq};
}

Json status(bool running) {
    return Json{{"running", running}, {"port", SERVER_PORT}, {"last_exit", nullptr}};
}

// "s:true" for a status, "L5" for log line 5: the order the page sees at a glance.
std::vector<std::string> summary(const std::vector<Json>& delivered) {
    std::vector<std::string> out;
    for (const Json& pair : delivered) {
        if (pair[0] == "server-log") {
            out.push_back("L" + std::to_string(pair[1]["seq"].get<std::uint64_t>()));
        } else {
            out.push_back(pair[0].get<std::string>() + ":" + pair[1].dump());
        }
    }
    return out;
}

class PageChannelTest : public ::testing::Test {
protected:
    RecordingPageHost host;
    PageChannel channel{host, LOG_CAPACITY, [this] { return host.now(); }};
};

TEST_F(PageChannelTest, APageThatFallsBehindGetsTheNewestLinesAndEveryStatusInPlace) {
    channel.page_ready();
    channel.emit("server-status", status(true));
    for (std::uint64_t seq = 1; seq <= 5000; ++seq) channel.emit_log(numbered(seq));
    channel.emit("server-status", status(false));
    for (std::uint64_t seq = 5001; seq <= 5010; ++seq) channel.emit_log(numbered(seq));
    host.drain(channel);

    std::vector<std::string> expected = {"server-status:" + status(true).dump()};
    for (std::uint64_t seq = 4011; seq <= 5000; ++seq) expected.push_back("L" + std::to_string(seq));
    expected.push_back("server-status:" + status(false).dump());
    for (std::uint64_t seq = 5001; seq <= 5010; ++seq) expected.push_back("L" + std::to_string(seq));
    EXPECT_EQ(summary(host.delivered), expected);
    EXPECT_LE(host.largest_batch, PageChannel::BATCH_MAX_EVENTS);
}

TEST_F(PageChannelTest, OneBatchAtATimeAndLinesKeepComingWhileItIsOut) {
    channel.page_ready();
    channel.emit_log(numbered(1));
    host.run_posted();
    ASSERT_TRUE(host.in_flight);
    // The page has not taken the first batch yet: later lines wait, and only
    // the newest of them are kept.
    for (std::uint64_t seq = 2; seq <= 3000; ++seq) channel.emit_log(numbered(seq));
    host.run_posted();
    EXPECT_EQ(host.batches, 1u);
    EXPECT_EQ(host.posted(), 0u);
    // A late report of a batch that is not the one in flight changes nothing.
    channel.batch_done(*host.in_flight + 7);
    host.run_posted();
    EXPECT_EQ(host.batches, 1u);

    host.drain(channel);
    std::vector<std::string> expected = {"L1"};
    for (std::uint64_t seq = 2001; seq <= 3000; ++seq) expected.push_back("L" + std::to_string(seq));
    EXPECT_EQ(summary(host.delivered), expected);
}

TEST_F(PageChannelTest, BatchesGoWhenTheLinesPauseOrAtTheFloodSpacing) {
    using namespace std::chrono;
    struct Case {
        const char* name;
        milliseconds gap;     // between two lines
        std::uint64_t lines;  // after the first one
        // When each batch after the first goes, from the first: while lines
        // keep coming closer than the quiet gap, at the flood spacing; once
        // they pause, at the first look a quiet gap after the last line seen.
        std::vector<milliseconds> expected;
    };
    const milliseconds Q = PageChannel::QUIET_GAP;
    const milliseconds C = PageChannel::QUIET_CHECK;
    const milliseconds F = PageChannel::FLOOD_SPACING;
    // A waiting flush looks every C: from a line it sees to the batch.
    const milliseconds W = (Q + C - 1ms) / C * C;
    const std::vector<Case> cases = {
        // The first look sees the rest of the burst.
        {"a burst at once", 0ms, 3000, {C + W}},
        {"lines closer than the quiet gap", C, static_cast<std::uint64_t>(3 * F / C), {F, 2 * F, 3 * F, 3 * F + W}},
        {"lines further apart than the quiet gap", Q * 2, 3, {2 * Q + W, 4 * Q + W, 6 * Q + W}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingPageHost paced;
        PageChannel ch(paced, LOG_CAPACITY, [&paced] { return paced.now(); });
        ch.page_ready();
        const auto start = paced.now();
        std::uint64_t seq = 1;
        ch.emit_log(numbered(seq));
        paced.run_until(start, ch);
        ASSERT_EQ(paced.batches, 1u) << "the first event of a quiet page waited";
        EXPECT_TRUE(paced.delays.empty());
        // Lines come at their pace; whatever is due before a line runs first.
        for (std::uint64_t i = 1; i <= c.lines; ++i) {
            paced.run_until(start + c.gap * static_cast<int>(i), ch);
            ch.emit_log(numbered(++seq));
        }
        paced.run_until(start + c.gap * static_cast<int>(c.lines) + 10 * F, ch);
        std::vector<milliseconds> after_first;
        for (std::size_t i = 1; i < paced.sent_at.size(); ++i) {
            after_first.push_back(duration_cast<milliseconds>(paced.sent_at[i] - start));
        }
        EXPECT_EQ(after_first, c.expected);
        for (const auto delay : paced.delays) EXPECT_LE(delay, C);
        // Every line that was not dropped for a newer one arrived, in order.
        const std::vector<std::string> got = summary(paced.delivered);
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.back(), "L" + std::to_string(seq));
    }
}

TEST_F(PageChannelTest, AFloodLeavesOneBatchWithTheNewestLinesOnceItStops) {
    channel.page_ready();
    channel.emit_log(numbered(1));
    host.run_posted();
    ASSERT_TRUE(host.in_flight);
    // The page is busy with the first batch while thousands of lines come.
    for (std::uint64_t seq = 2; seq <= 10000; ++seq) channel.emit_log(numbered(seq));
    channel.batch_done(*std::exchange(host.in_flight, std::nullopt));
    host.drain(channel);
    // Nothing is left over for later: one more batch, a quiet gap after the
    // last line, with every line the page keeps.
    ASSERT_EQ(host.batches, 2u);
    const auto look = PageChannel::QUIET_CHECK;
    EXPECT_EQ(host.sent_at[1] - host.sent_at[0], (PageChannel::QUIET_GAP + look - std::chrono::milliseconds(1)) / look * look);
    std::vector<std::string> expected = {"L1"};
    for (std::uint64_t seq = 10001 - LOG_CAPACITY; seq <= 10000; ++seq) expected.push_back("L" + std::to_string(seq));
    EXPECT_EQ(summary(host.delivered), expected);
}

TEST_F(PageChannelTest, AHiddenPageIsSentNothingAndGetsWhatItMissedInOneBatchOnShow) {
    struct Case {
        const char* name;
        std::uint64_t lines;   // while hidden
        bool batch_out;        // a batch was out when the window was hidden
    };
    for (const Case& c : std::vector<Case>{{"a few lines", 5, false},
                                            {"more lines than the page keeps", 3 * LOG_CAPACITY + 7, false},
                                            {"hidden with a batch out", 20, true}}) {
        SCOPED_TRACE(c.name);
        RecordingPageHost hidden;
        PageChannel ch(hidden, LOG_CAPACITY, [&hidden] { return hidden.now(); });
        ch.page_ready();
        ch.emit("server-status", status(true));
        ch.emit_log(numbered(1));
        if (!c.batch_out) hidden.drain(ch);
        hidden.run_posted();
        const std::size_t batches_before = hidden.batches;
        ch.page_hidden();
        if (c.batch_out) {
            // Taken by the page after the window went: nothing follows it.
            ch.batch_done(*std::exchange(hidden.in_flight, std::nullopt));
        }
        std::uint64_t seq = 1;
        for (int round = 0; round < 3; ++round) {
            ch.emit("server-status", status(round % 2 == 0));
            ch.emit("hidden-to-tray", Json(nullptr));
            for (std::uint64_t i = 0; i < c.lines / 3 + 1; ++i) ch.emit_log(numbered(++seq));
            hidden.advance(PageChannel::FLOOD_SPACING);
            hidden.run_posted();
        }
        ch.emit("server-status", status(false));
        hidden.run_posted();
        EXPECT_EQ(hidden.batches, batches_before) << "a hidden page was sent a batch";
        EXPECT_EQ(hidden.posted(), 0u);

        const std::size_t shown_from = hidden.delivered.size();
        ch.page_shown();
        hidden.run_posted();
        ASSERT_EQ(hidden.batches, batches_before + 1) << "what the page missed came in more than one batch";
        EXPECT_TRUE(hidden.delays.empty()) << "the hand-over waited";
        const std::vector<Json> handed(hidden.delivered.begin() + static_cast<std::ptrdiff_t>(shown_from),
                                       hidden.delivered.end());
        // The newest lines the page keeps, in order, and the newest of each
        // other event, once.
        std::vector<std::string> expected;
        for (std::uint64_t n = seq > LOG_CAPACITY ? seq - LOG_CAPACITY + 1 : 2; n <= seq; ++n) {
            expected.push_back("L" + std::to_string(n));
        }
        std::vector<std::string> lines, others;
        for (const std::string& item : summary(handed)) (item[0] == 'L' ? lines : others).push_back(item);
        EXPECT_EQ(lines, expected);
        std::sort(others.begin(), others.end());
        EXPECT_EQ(others, (std::vector<std::string>{"hidden-to-tray:null", "server-status:" + status(false).dump()}));

        // Shown, it is fed as before.
        hidden.drain(ch);
        ch.emit_log(numbered(++seq));
        hidden.drain(ch);
        EXPECT_EQ(summary(hidden.delivered).back(), "L" + std::to_string(seq));
    }
}

TEST_F(PageChannelTest, BatchesStayWithinTheirSizeUnlessOneEventIsLarger) {
    channel.page_ready();
    const std::string big(PageChannel::BATCH_MAX_BYTES, 'x');
    channel.emit_log(LogEntry{"12:00:00", "info", "", big, 1});
    for (std::uint64_t seq = 2; seq <= 200; ++seq) {
        channel.emit_log(LogEntry{"12:00:00", "info", "", std::string(4000, 'y'), seq});
    }
    std::vector<std::size_t> sizes;
    host.run_posted();
    while (host.in_flight) {
        sizes.push_back(host.delivered.size());
        channel.batch_done(*std::exchange(host.in_flight, std::nullopt));
        host.run_posted();
    }
    ASSERT_GE(sizes.size(), 3u);
    EXPECT_EQ(sizes[0], 1u);  // the large line goes alone
    EXPECT_EQ(host.delivered.size(), 200u);
    EXPECT_EQ(host.delivered[0][1]["text"], big);
}

TEST_F(PageChannelTest, EventsWaitUntilThePageListensAndAReloadStartsAfresh) {
    // Loading: nothing is sent, nothing is lost.
    channel.emit("server-status", status(false));
    channel.emit_log(numbered(1));
    host.run_posted();
    EXPECT_EQ(host.batches, 0u);

    channel.page_loading();  // a new document: it asks for the whole state itself
    channel.emit("server-status", status(true));  // between its first call and the end of loading
    channel.page_ready();
    channel.page_ready();
    host.drain(channel);
    EXPECT_EQ(summary(host.delivered), std::vector<std::string>{"server-status:" + status(true).dump()});

    // A reload while a batch is out: the new page does not wait for it, and
    // the old batch's late report is ignored.
    channel.emit_log(numbered(2));
    host.run_posted();
    ASSERT_TRUE(host.in_flight);
    const std::uint64_t old_batch = *std::exchange(host.in_flight, std::nullopt);
    channel.page_loading();
    channel.emit_log(numbered(3));
    channel.page_ready();
    host.run_posted();
    ASSERT_TRUE(host.in_flight);
    channel.batch_done(old_batch);
    host.run_posted();
    EXPECT_EQ(host.batches, 3u);
    host.drain(channel);
    EXPECT_EQ(summary(host.delivered).back(), "L3");
}

TEST_F(PageChannelTest, AReleasedPageGetsNothingAndTheNextPageStartsAfresh) {
    // A batch is out when the view goes, and more waits behind it.
    channel.page_ready();
    channel.emit_log(numbered(1));
    host.run_posted();
    ASSERT_TRUE(host.in_flight);
    const std::uint64_t lost_batch = *std::exchange(host.in_flight, std::nullopt);
    channel.emit_log(numbered(2));
    channel.page_released();

    // While released nothing is queued or sent, whatever arrives, and a late
    // report of the lost batch or a stray "ready" starts nothing.
    for (std::uint64_t seq = 3; seq < 3 + 2 * LOG_CAPACITY; ++seq) channel.emit_log(numbered(seq));
    channel.emit("server-status", status(true));
    channel.batch_done(lost_batch);
    channel.page_ready();
    host.run_posted();
    EXPECT_EQ(host.batches, 1u);
    EXPECT_EQ(host.posted(), 0u);

    // The rebuilt page loads: only what comes from then on reaches it.
    channel.page_loading();
    channel.emit("server-status", status(false));
    channel.page_ready();
    channel.emit_log(numbered(9000));
    host.drain(channel);
    EXPECT_EQ(summary(host.delivered),
              (std::vector<std::string>{"L1", "server-status:" + status(false).dump(), "L9000"}));
}

// Lines of very different lengths and tags, so a queue slot reused for a
// shorter line would show what was left of a longer one.
LogEntry varied(std::uint64_t seq) {
    const std::string number = std::to_string(seq);
    if (seq % 3 == 0) {
        return LogEntry{"12:00:01", "error", "Long" + number, "[Long" + number + "] " + std::string(300, 'x'), seq};
    }
    return LogEntry{"12:00:02", "info", "", number, seq};
}

TEST_F(PageChannelTest, TheLogQueueKeepsOrderAndExactLinesAcrossManyTurns) {
    // The page takes one batch now and then while lines pour in, so the oldest
    // waiting line sits anywhere in the queue when it is full and wraps.
    channel.page_ready();
    std::uint64_t seq = 0;
    int statuses = 0;
    std::vector<std::uint64_t> lines_before_status;  // the last line emitted before each status
    for (const std::uint64_t count : {10u, 999u, 1000u, 1001u, 250u, 2500u, 1u, 1700u, 3333u, 40u}) {
        for (std::uint64_t i = 0; i < count; ++i) {
            channel.emit_log(varied(++seq));
            if (i == count / 2) {
                lines_before_status.push_back(seq);
                channel.emit("server-status", Json{{"n", statuses++}});
            }
        }
        host.run_posted();
        if (host.in_flight) channel.batch_done(*std::exchange(host.in_flight, std::nullopt));
    }
    // The page stops taking: the newest LOG_CAPACITY lines wait behind the batch out.
    channel.emit_log(varied(++seq));
    host.run_posted();
    ASSERT_TRUE(host.in_flight);
    const std::uint64_t last_before_stall = seq;
    for (std::uint64_t i = 0; i < 2 * LOG_CAPACITY + 17; ++i) channel.emit_log(varied(++seq));
    host.drain(channel);

    std::uint64_t last_line = 0;
    int next_status = 0;
    std::vector<std::uint64_t> delivered_lines;
    for (const Json& pair : host.delivered) {
        if (pair[0] == "server-status") {
            ASSERT_EQ(pair[1]["n"], next_status);
            // In its place: after every line emitted before it, before every line after it.
            EXPECT_LE(last_line, lines_before_status[static_cast<std::size_t>(next_status)]);
            ++next_status;
            continue;
        }
        const std::uint64_t line_seq = pair[1]["seq"].get<std::uint64_t>();
        ASSERT_GT(line_seq, last_line);
        if (next_status > 0) {
            EXPECT_GT(line_seq, lines_before_status[static_cast<std::size_t>(next_status - 1)]);
        }
        EXPECT_EQ(pair[1], to_json(varied(line_seq)));
        last_line = line_seq;
        delivered_lines.push_back(line_seq);
    }
    EXPECT_EQ(next_status, statuses);
    // What waited through the stall is exactly the newest LOG_CAPACITY lines.
    ASSERT_GE(delivered_lines.size(), LOG_CAPACITY);
    const std::vector<std::uint64_t> tail(delivered_lines.end() - LOG_CAPACITY, delivered_lines.end());
    std::vector<std::uint64_t> newest;
    for (std::uint64_t n = seq - LOG_CAPACITY + 1; n <= seq; ++n) newest.push_back(n);
    EXPECT_EQ(tail, newest);
    if (delivered_lines.size() > LOG_CAPACITY) {
        EXPECT_LE(delivered_lines[delivered_lines.size() - LOG_CAPACITY - 1], last_before_stall);
    }
}

TEST_F(PageChannelTest, EmittingNeverWaitsForAPageThatTakesNothing) {
    channel.page_ready();
    channel.emit_log(numbered(1));
    host.run_posted();
    ASSERT_TRUE(host.in_flight);  // and it never reports back
    // Four threads flood; each finishes although the page takes nothing.
    std::vector<std::thread> threads;
    for (std::uint64_t t = 0; t < 4; ++t) {
        threads.emplace_back([this, t] {
            for (std::uint64_t i = 0; i < 50000; ++i) channel.emit_log(numbered(2 + t * 50000 + i));
            channel.emit("server-status", status(t % 2 == 0));
        });
    }
    for (auto& thread : threads) thread.join();
    host.drain(channel);
    std::size_t lines = 0, statuses = 0;
    for (const Json& pair : host.delivered) (pair[0] == "server-log" ? lines : statuses)++;
    EXPECT_EQ(lines, 1 + LOG_CAPACITY);
    EXPECT_EQ(statuses, 4u);
}

TEST_F(PageChannelTest, AfterCloseNothingIsQueuedOrSent) {
    channel.page_ready();
    channel.emit_log(numbered(1));
    channel.close();
    channel.emit_log(numbered(2));
    channel.emit("server-status", status(true));
    host.drain(channel);
    EXPECT_TRUE(host.delivered.empty());
}

}
}
