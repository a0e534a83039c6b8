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

void PageChannel::emit_log(LogEntry entry) {
    LogEntry evicted;  // freed after the lock is released
    {
        std::lock_guard lock(m_mutex);
        if (m_closed || m_released) return;
        m_logs.push_back(QueuedLog{m_next_order++, std::move(entry)});
        if (m_logs.size() > m_log_capacity) {
            evicted = std::move(m_logs.front().entry);
            m_logs.pop_front();
            m_dropped = true;
        }
        schedule_flush_locked();
    }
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
    std::deque<QueuedLog> logs;
    std::lock_guard lock(m_mutex);
    m_ready = false;
    m_released = released;
    // A batch sent to the old document (or the released view) reports back,
    // or is lost with it; either way the next document does not wait for it.
    m_in_flight = false;
    m_dropped = false;
    events.swap(m_events);
    logs.swap(m_logs);
}

void PageChannel::page_ready() {
    std::lock_guard lock(m_mutex);
    if (m_ready || m_closed || m_released) return;
    m_ready = true;
    if (!m_events.empty() || !m_logs.empty()) schedule_flush_locked();
}

void PageChannel::batch_done(std::uint64_t id) {
    std::lock_guard lock(m_mutex);
    if (!m_in_flight || id != m_batch_id) return;
    m_in_flight = false;
    if (!m_events.empty() || !m_logs.empty()) schedule_flush_locked();
}

void PageChannel::close() {
    std::deque<Queued> events;
    std::deque<QueuedLog> logs;
    std::lock_guard lock(m_mutex);
    m_closed = true;
    events.swap(m_events);
    logs.swap(m_logs);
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
            const bool logs_left = !m_logs.empty();
            if (!events_left && !logs_left) break;
            const bool take_event = events_left && (!logs_left || m_events.front().order < m_logs.front().order);
            const std::size_t size = take_event ? m_events.front().encoded.size()
                                                : m_logs.front().entry.text.size() + m_logs.front().entry.tag.size() + 64;
            if (bytes > 0 && bytes + size > BATCH_MAX_BYTES) break;
            bytes += size + 1;
            if (take_event) {
                taken_events.push_back(std::move(m_events.front()));
                m_events.pop_front();
            } else {
                taken_logs.push_back(std::move(m_logs.front()));
                m_logs.pop_front();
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
