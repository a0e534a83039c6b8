#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace tessaro {

// Second starts that arrive while the set-up step still runs: the guard
// listens from the moment it holds the mutex, but a hand-over may only be
// handled once the set-up step has run (after this start's own addresses).
// Until open() they are kept in arrival order; afterwards each goes straight
// to the poster. Thread-safe.
class StartupHandovers {
public:
    using Arguments = std::vector<std::string>;
    // Hands one argument list to the UI thread; must not block.
    using Poster = std::function<void(Arguments)>;

    // Any thread (the guard's): keeps the list, or posts it once open.
    void deliver(Arguments arguments);

    // UI thread, once, after the set-up step: returns what was kept, for the
    // caller to handle now and in order; later lists go to `poster`, which
    // (posting to the UI thread) runs them after the caller is done.
    std::vector<Arguments> open(Poster poster);

private:
    std::mutex m_mutex;
    bool m_open = false;
    std::vector<Arguments> m_kept;
    Poster m_poster;
};

}
