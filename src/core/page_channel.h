#pragma once

#include "log_entry.h"
#include "platform/event_sink.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tessaro {

// What a page host (a web view) does for the channel. post_to_ui() is safe
// from any thread; run_batch() is called on the UI thread only.
class PageHost {
public:
    virtual ~PageHost() = default;
    // Runs `fn` on the UI thread soon; dropped unrun once the host is closing.
    virtual void post_to_ui(std::move_only_function<void()> fn) = 0;
    // Runs `fn` on the UI thread once `delay` has passed; dropped unrun once
    // the host is closing. The channel has at most one such call waiting.
    virtual void post_to_ui_after(std::chrono::milliseconds delay, std::move_only_function<void()> fn) = 0;
    // Hands `batch` (bridge_protocol's batch text) to the page. When the page
    // has taken it, or could not, the host calls PageChannel::batch_done(id)
    // on the UI thread. A host may report a batch done once the page is ready
    // for the next one (after its next frame), which paces a flood to the
    // page's own speed.
    virtual void run_batch(std::uint64_t id, std::string batch) = 0;
};

// The events on their way from the program to the page. Emitting threads only
// queue; the UI thread sends the queue to the page in batches, one batch in
// flight at a time. A batch takes everything that waits, so the page paints a
// burst once, whatever its size, and nothing is left to paint once the server
// has gone quiet: the next batch goes as soon as the lines pause for
// QUIET_GAP, or, while they keep coming, FLOOD_SPACING after the one before
// (each batch the page draws repaints the log, and a repaint costs the page
// far more than the lines it brings, so a flood is drawn a few times a second,
// as fast as anyone can read it).
//
// Nothing ever waits on the page. When the page falls behind, log lines beyond
// the newest `log_capacity` are dropped from the queue: the page keeps no more
// than that many, so it would evict them on arrival, and get_logs answers the
// same newest lines. Every other event (a server status) is kept, in its place
// among the log lines around it. Memory stays flat however fast lines come.
//
// A page that cannot be seen (its window hidden) is sent nothing: the newest
// `log_capacity` lines and the newest event of each other kind wait here, and
// go to the page in one batch when it is shown again. The page's log ends
// exactly as if it had taken every line; a status is applied as a whole, so
// only the newest one matters.
//
// Until the page is ready (its script runs and listens) events wait in the
// queue under the same bounds; a page that loads anew starts from an empty
// queue, since it asks for the whole state itself. While there is no page at
// all (released while the window rests) nothing is queued: the next page
// asks for the whole state too.
//
// Threads: emit() and emit_log() from any thread; everything else on the UI
// thread. One mutex guards the queue and its flags, held only to move items in
// or out; encoding happens outside it.
class PageChannel final : public EventSink {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    // `clock` tells the time for the pacing of batches (tests give their own).
    PageChannel(PageHost& host, std::size_t log_capacity, Clock clock = std::chrono::steady_clock::now);

    void emit(std::string_view event, const Json& payload) override;
    void emit_log(const LogEntry& entry) override;

    // A new document is loading: what waits was meant for the old one.
    void page_loading();
    // The page is gone (its view destroyed): what waits is dropped, and
    // events are dropped on arrival until a new page starts loading.
    void page_released();
    // The page's script runs (it made a call, or the page finished loading):
    // from now on batches go out.
    void page_ready();
    // The window was hidden: nothing goes to the page until it is shown.
    void page_hidden();
    // The window is shown: what waited goes to the page at once.
    void page_shown();
    // The batch `id` has been taken (or lost with its page).
    void batch_done(std::uint64_t id);
    // At the final exit: drops what waits and takes nothing more.
    void close();

    // A batch holds at most this many events and, unless a single event is
    // larger, this many bytes: room for every line the page keeps, so a
    // batch brings the whole of what waits.
    static constexpr std::size_t BATCH_MAX_EVENTS = 1024;
    static constexpr std::size_t BATCH_MAX_BYTES = 512 * 1024;
    // Once the lines have paused this long, what waits goes to the page:
    // output that has stopped is shown at once, however it came. Longer than
    // the pauses within a burst of output, so a burst is one flood.
    static constexpr std::chrono::milliseconds QUIET_GAP{110};
    // How often a waiting flush looks whether lines still come. Lines are
    // not timed one by one: a flood would read the clock for each.
    static constexpr std::chrono::milliseconds QUIET_CHECK{15};
    // While lines keep coming, from one batch sent to the next. A quiet page
    // gets its first event at once.
    static constexpr std::chrono::milliseconds FLOOD_SPACING{1000};

private:
    struct Queued {
        std::uint64_t order;
        std::string name;
        std::string encoded;  // ["name",payload]
    };
    struct QueuedLog {
        std::uint64_t order;
        LogEntry entry;  // encoded only if it is ever sent
    };

    void forget_page(bool released);
    bool waiting_locked() const { return !m_events.empty() || m_log_count > 0; }
    void schedule_flush_locked();
    void post_flush_locked(std::chrono::steady_clock::time_point now);
    void flush();
    QueuedLog& oldest_log_locked() { return m_logs[m_log_head]; }
    void drop_oldest_log_locked();

    PageHost& m_host;
    const std::size_t m_log_capacity;
    const Clock m_clock;

    std::mutex m_mutex;
    std::deque<Queued> m_events;
    // The waiting log lines: a ring of up to m_log_capacity slots, the oldest
    // at m_log_head. A new line is copy-assigned over a slot, whose strings
    // keep their storage, so a steady flood queues without allocating.
    std::vector<QueuedLog> m_logs;
    std::size_t m_log_head = 0;
    std::size_t m_log_count = 0;
    std::uint64_t m_next_order = 0;
    bool m_ready = false;
    bool m_released = false;
    bool m_closed = false;
    bool m_flush_posted = false;
    bool m_in_flight = false;
    bool m_hidden = false;
    bool m_flush_now = false;  // the posted flush goes without waiting for a pause
    std::uint64_t m_order_seen = 0;  // m_next_order when a waiting flush last looked
    std::chrono::steady_clock::time_point m_heard_at{};  // when it last saw new events
    std::uint64_t m_batch_id = 0;  // of the batch in flight, or the last one
    std::chrono::steady_clock::time_point m_last_sent{};
};

}
