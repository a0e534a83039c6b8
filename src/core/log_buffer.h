#pragma once

#include "log_entry.h"

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace tessaro {

// The bounded first-in first-out log. Storage for the whole capacity is
// reserved once, so a full buffer evicts and appends without allocating slots.
// Every member function takes the buffer's own mutex for the copy, append or
// clear only; safe from any thread.
class LogBuffer {
public:
    explicit LogBuffer(std::size_t capacity);

    // Appends, evicting the oldest entry when full, and returns the sequence
    // number the stored entry got (0 when the capacity is 0).
    std::uint64_t append(const LogEntry& entry);
    std::vector<LogEntry> snapshot() const;  // oldest first
    void clear();
    std::size_t size() const;
    std::size_t capacity() const { return m_capacity; }

private:
    const std::size_t m_capacity;
    mutable std::mutex m_mutex;
    std::vector<LogEntry> m_ring;  // m_capacity slots once full
    std::size_t m_head = 0;        // index of the oldest entry
    std::size_t m_size = 0;
    std::uint64_t m_last_seq = 0;
};

}
