#include "log_buffer.h"

#include <utility>

namespace tessaro {

LogBuffer::LogBuffer(std::size_t capacity) : m_capacity(capacity) {
    m_ring.reserve(capacity);
}

std::uint64_t LogBuffer::append(LogEntry entry) {
    std::lock_guard lock(m_mutex);
    if (m_capacity == 0) return 0;
    entry.seq = ++m_last_seq;
    if (m_ring.size() < m_capacity) {
        m_ring.push_back(std::move(entry));
        ++m_size;
        return m_last_seq;
    }
    if (m_size < m_capacity) {
        // After a clear the slots stay allocated; fill them in order again.
        m_ring[(m_head + m_size) % m_capacity] = std::move(entry);
        ++m_size;
        return m_last_seq;
    }
    m_ring[m_head] = std::move(entry);
    m_head = (m_head + 1) % m_capacity;
    return m_last_seq;
}

std::vector<LogEntry> LogBuffer::snapshot() const {
    std::lock_guard lock(m_mutex);
    std::vector<LogEntry> out;
    out.reserve(m_size);
    for (std::size_t i = 0; i < m_size; ++i) out.push_back(m_ring[(m_head + i) % m_ring.size()]);
    return out;
}

void LogBuffer::clear() {
    std::lock_guard lock(m_mutex);
    if (m_ring.size() < m_capacity) {
        m_ring.clear();
    }
    m_head = 0;
    m_size = 0;
}

std::size_t LogBuffer::size() const {
    std::lock_guard lock(m_mutex);
    return m_size;
}

}
