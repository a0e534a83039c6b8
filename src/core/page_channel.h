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
// flight at a time, each small enough for the page to run between two frames,
// and at most one every BATCH_SPACING: each batch the page draws repaints the
// log, and a repaint costs the page far more than the lines it brings, so a
// flood is drawn a few times a second, as fast as anyone can read it.
//
// Nothing ever waits on the page. When the page falls behind, log lines beyond
// the newest `log_capacity` are dropped from the queue: the page keeps no more
// than that many, so it would evict them on arrival, and get_logs answers the
// same newest lines. Every other event (a server status) is kept, in its place
// among the log lines around it. Memory stays flat however fast lines come.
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
    PageChannel(PageHost& host, std::size_t log_capacity);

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
    // The batch `id` has been taken (or lost with its page).
    void batch_done(std::uint64_t id);
    // At the final exit: drops what waits and takes nothing more.
    void close();

    // A batch holds at most this many events and, unless a single event is
    // larger, this many bytes. The page draws a few dozen lines a frame, so a
    // larger batch in a flood would mostly bring lines it evicts unseen.
    static constexpr std::size_t BATCH_MAX_EVENTS = 250;
    static constexpr std::size_t BATCH_MAX_BYTES = 64 * 1024;
    // From one batch sent to the next. A quiet page gets its first event at once.
    static constexpr std::chrono::milliseconds BATCH_SPACING{250};
    // The same while lines are being dropped: most of what could be sent would
    // be evicted by the lines right behind it, so the page draws a flood once a
    // second and gets the newest lines once the flood is over.
    static constexpr std::chrono::milliseconds FLOOD_SPACING{1000};

private:
    struct Queued {
        std::uint64_t order;
        std::string encoded;  // ["name",payload]
    };
    struct QueuedLog {
        std::uint64_t order;
        LogEntry entry;  // encoded only if it is ever sent
    };

    void forget_page(bool released);
    void schedule_flush_locked();
    void flush();
    QueuedLog& oldest_log_locked() { return m_logs[m_log_head]; }
    void drop_oldest_log_locked();

    PageHost& m_host;
    const std::size_t m_log_capacity;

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
    bool m_dropped = false;  // log lines were dropped since the last batch
    std::uint64_t m_batch_id = 0;  // of the batch in flight, or the last one
    std::chrono::steady_clock::time_point m_last_sent{};
};

}
