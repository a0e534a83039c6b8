#include "page_channel.h"

#include "bridge_protocol.h"

#include <algorithm>
#include <iterator>
#include <utility>
#include <vector>

namespace tessaro {

PageChannel::PageChannel(PageHost& host, std::size_t log_capacity, Clock clock)
    : m_host(host), m_log_capacity(log_capacity), m_clock(std::move(clock)) {}

void PageChannel::emit(std::string_view event, const Json& payload) {
    {
        std::lock_guard lock(m_mutex);
        if (m_closed || m_released) return;
    }
    std::string encoded = encode_event(event, payload);
    std::lock_guard lock(m_mutex);
    if (m_closed || m_released) return;
    if (m_hidden) {
        // A page that is not seen needs only the newest of each kind.
        std::erase_if(m_events, [&](const Queued& queued) { return queued.name == event; });
    }
    m_events.push_back(Queued{m_next_order++, std::string(event), std::move(encoded)});
    schedule_flush_locked();
}

void PageChannel::emit_log(const LogEntry& entry) {
    std::lock_guard lock(m_mutex);
    if (m_closed || m_released) return;
    if (m_log_capacity > 0) {
        if (m_log_count == m_log_capacity) {
            // Full: the oldest line makes way, and its slot takes the new one.
            drop_oldest_log_locked();
        }
        // Until the ring has gone round once, the next slot is a new one.
        const std::size_t next = (m_log_head + m_log_count) % m_log_capacity;
        QueuedLog& slot = next == m_logs.size() ? m_logs.emplace_back() : m_logs[next];
        ++m_log_count;
        slot.order = m_next_order++;
        slot.entry = entry;
    }
    schedule_flush_locked();
}

void PageChannel::drop_oldest_log_locked() {
    m_log_head = (m_log_head + 1) % m_log_capacity;
    --m_log_count;
}

void PageChannel::schedule_flush_locked() {
    if (!m_ready || m_hidden || m_in_flight || m_flush_posted) return;
    // Something new came just now (or waited behind a batch).
    const auto now = m_clock();
    m_order_seen = m_next_order;
    m_heard_at = now;
    post_flush_locked(now);
}

void PageChannel::post_flush_locked(std::chrono::steady_clock::time_point now) {
    m_flush_posted = true;
    const auto spacing_left = std::chrono::ceil<std::chrono::milliseconds>(m_last_sent + FLOOD_SPACING - now);
    if (m_flush_now || spacing_left.count() <= 0) {
        // A quiet page, or a flood's spacing is over: no reason to wait.
        m_flush_now = true;
        m_host.post_to_ui([this] { flush(); });
    } else {
        m_host.post_to_ui_after(std::min(QUIET_CHECK, spacing_left), [this] { flush(); });
    }
}

void PageChannel::page_loading() {
    forget_page(false);
}

void PageChannel::page_released() {
    forget_page(true);
}

void PageChannel::forget_page(bool released) {
    std::deque<Queued> events;  // freed after the lock is released
    std::vector<QueuedLog> logs;
    std::lock_guard lock(m_mutex);
    m_ready = false;
    m_released = released;
    // A batch sent to the old document (or the released view) reports back,
    // or is lost with it; either way the next document does not wait for it.
    m_in_flight = false;
    events.swap(m_events);
    logs.swap(m_logs);
    m_log_head = 0;
    m_log_count = 0;
}

void PageChannel::page_ready() {
    std::lock_guard lock(m_mutex);
    if (m_ready || m_closed || m_released) return;
    m_ready = true;
    if (waiting_locked()) schedule_flush_locked();
}

void PageChannel::page_hidden() {
    std::lock_guard lock(m_mutex);
    m_hidden = true;
    // What waits already may hold several events of a kind; from now on
    // only the newest of each is wanted.
    for (auto it = m_events.begin(); it != m_events.end();) {
        const bool newer_follows = std::any_of(std::next(it), m_events.end(),
                                               [&](const Queued& later) { return later.name == it->name; });
        it = newer_follows ? m_events.erase(it) : std::next(it);
    }
}

void PageChannel::page_shown() {
    std::lock_guard lock(m_mutex);
    if (!m_hidden) return;
    m_hidden = false;
    // Shown again: the page gets what it missed in one batch, now.
    m_flush_now = true;
    if (waiting_locked()) schedule_flush_locked();
}

void PageChannel::batch_done(std::uint64_t id) {
    std::lock_guard lock(m_mutex);
    if (!m_in_flight || id != m_batch_id) return;
    m_in_flight = false;
    if (waiting_locked()) schedule_flush_locked();
}

void PageChannel::close() {
    std::deque<Queued> events;
    std::vector<QueuedLog> logs;
    std::lock_guard lock(m_mutex);
    m_closed = true;
    events.swap(m_events);
    logs.swap(m_logs);
    m_log_head = 0;
    m_log_count = 0;
}

void PageChannel::flush() {
    std::vector<Queued> taken_events;
    std::vector<QueuedLog> taken_logs;
    std::uint64_t id = 0;
    {
        std::lock_guard lock(m_mutex);
        m_flush_posted = false;
        if (m_closed || !m_ready || m_hidden || m_in_flight) return;
        const auto now = m_clock();
        if (m_next_order != m_order_seen) {
            m_order_seen = m_next_order;
            m_heard_at = now;
        }
        // Lines still come: wait for a pause, or for the flood's spacing.
        if (!m_flush_now && now - m_heard_at < QUIET_GAP && now < m_last_sent + FLOOD_SPACING) {
            post_flush_locked(now);
            return;
        }
        m_flush_now = false;
        // Oldest first across both queues, so a status keeps its place among
        // the lines around it. Log entries count by a rough size, since they
        // are encoded only after the lock is released.
        std::size_t bytes = 0;
        while (taken_events.size() + taken_logs.size() < BATCH_MAX_EVENTS) {
            const bool events_left = !m_events.empty();
            const bool logs_left = m_log_count > 0;
            if (!events_left && !logs_left) break;
            const QueuedLog* oldest_log = logs_left ? &oldest_log_locked() : nullptr;
            const bool take_event = events_left && (!logs_left || m_events.front().order < oldest_log->order);
            const std::size_t size = take_event ? m_events.front().encoded.size()
                                                : oldest_log->entry.text.size() + oldest_log->entry.tag.size() + 64;
            if (bytes > 0 && bytes + size > BATCH_MAX_BYTES) break;
            bytes += size + 1;
            if (take_event) {
                taken_events.push_back(std::move(m_events.front()));
                m_events.pop_front();
            } else {
                // A copy: the slot keeps its storage for the lines to come.
                taken_logs.push_back(*oldest_log);
                drop_oldest_log_locked();
            }
        }
        if (taken_events.empty() && taken_logs.empty()) return;
        m_in_flight = true;
        id = ++m_batch_id;
        m_last_sent = now;
    }
    std::vector<std::string> encoded;
    encoded.reserve(taken_events.size() + taken_logs.size());
    std::size_t e = 0, l = 0;
    while (e < taken_events.size() || l < taken_logs.size()) {
        if (l == taken_logs.size() || (e < taken_events.size() && taken_events[e].order < taken_logs[l].order)) {
            encoded.push_back(std::move(taken_events[e++].encoded));
        } else {
            encoded.push_back(encode_log_event(taken_logs[l++].entry));
        }
    }
    m_host.run_batch(id, join_batch(encoded));
}

}
