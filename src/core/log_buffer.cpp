#include "log_buffer.h"

namespace tessaro {

LogBuffer::LogBuffer(std::size_t capacity) : m_capacity(capacity) {
    m_ring.reserve(capacity);
}

std::uint64_t LogBuffer::append(const LogEntry& entry) {
    std::lock_guard lock(m_mutex);
    if (m_capacity == 0) return 0;
    LogEntry* slot = nullptr;
    if (m_ring.size() < m_capacity) {
        slot = &m_ring.emplace_back();
        ++m_size;
    } else if (m_size < m_capacity) {
        // After a clear the slots stay allocated; fill them in order again.
        slot = &m_ring[(m_head + m_size) % m_capacity];
        ++m_size;
    } else {
        slot = &m_ring[m_head];
        m_head = (m_head + 1) % m_capacity;
    }
    // Copy-assigned: a slot's strings keep their storage, so a full buffer
    // stores a line without allocating unless it is longer than the one before.
    *slot = entry;
    slot->seq = ++m_last_seq;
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
