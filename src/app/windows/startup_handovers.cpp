#include "startup_handovers.h"

#include <utility>

namespace tessaro {

void StartupHandovers::deliver(Arguments arguments) {
    std::lock_guard lock(m_mutex);
    if (!m_open) {
        m_kept.push_back(std::move(arguments));
        return;
    }
    // Posted under the lock, so two deliveries keep their order; posting
    // only queues a closure and never waits.
    m_poster(std::move(arguments));
}

std::vector<StartupHandovers::Arguments> StartupHandovers::open(Poster poster) {
    std::lock_guard lock(m_mutex);
    m_open = true;
    m_poster = std::move(poster);
    return std::exchange(m_kept, {});
}

}
