#include "page_channel.h"

#include "bridge_protocol.h"

#include <utility>
#include <vector>

namespace tessaro {

PageChannel::PageChannel(PageHost& host, std::size_t log_capacity) : m_host(host), m_log_capacity(log_capacity) {}

void PageChannel::emit(std::string_view event, const Json& payload) {
    {
        std::lock_guard lock(m_mutex);
        if (m_closed || m_released) return;
    }
    std::string encoded = encode_event(event, payload);
    std::lock_guard lock(m_mutex);
    if (m_closed || m_released) return;
    m_events.push_back(Queued{m_next_order++, std::move(encoded)});
    schedule_flush_locked();
}

void PageChannel::emit_log(const LogEntry& entry) {
    std::lock_guard lock(m_mutex);
    if (m_closed || m_released) return;
    if (m_log_capacity > 0) {
        if (m_log_count == m_log_capacity) {
            // Full: the oldest line makes way, and its slot takes the new one.
            drop_oldest_log_locked();
            m_dropped = true;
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
    if (!m_ready || m_in_flight || m_flush_posted) return;
    m_flush_posted = true;
    const auto spacing = m_dropped ? FLOOD_SPACING : BATCH_SPACING;
    const auto wait =
        std::chrono::ceil<std::chrono::milliseconds>(m_last_sent + spacing - std::chrono::steady_clock::now());
    if (wait.count() > 0) {
        m_host.post_to_ui_after(wait, [this] { flush(); });
    } else {
        m_host.post_to_ui([this] { flush(); });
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
    m_dropped = false;
    events.swap(m_events);
    logs.swap(m_logs);
    m_log_head = 0;
    m_log_count = 0;
}

void PageChannel::page_ready() {
    std::lock_guard lock(m_mutex);
    if (m_ready || m_closed || m_released) return;
    m_ready = true;
    if (!m_events.empty() || m_log_count > 0) schedule_flush_locked();
}

void PageChannel::batch_done(std::uint64_t id) {
    std::lock_guard lock(m_mutex);
    if (!m_in_flight || id != m_batch_id) return;
    m_in_flight = false;
    if (!m_events.empty() || m_log_count > 0) schedule_flush_locked();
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
        if (m_closed || !m_ready || m_in_flight) return;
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
        m_last_sent = std::chrono::steady_clock::now();
        m_dropped = false;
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
