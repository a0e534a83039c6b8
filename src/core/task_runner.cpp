#include "task_runner.h"

#include <cstdio>
#include <exception>
#include <utility>

namespace tessaro {

TaskRunner::~TaskRunner() {
    join_all();
}

void TaskRunner::reap_finished_locked(std::list<Slot>& finished) {
    for (auto it = m_slots.begin(); it != m_slots.end();) {
        if (it->done) {
            auto next = std::next(it);
            finished.splice(finished.end(), m_slots, it);
            it = next;
        } else {
            ++it;
        }
    }
}

void TaskRunner::spawn(std::move_only_function<void()> task) {
    std::list<Slot> finished;
    {
        std::lock_guard lock(m_mutex);
        reap_finished_locked(finished);
        m_slots.emplace_back();
        Slot& slot = m_slots.back();
        slot.thread = std::thread([this, &slot, task = std::move(task)]() mutable {
            // No exception may escape a thread body: it would end the process.
            try {
                task();
            } catch (const std::exception& e) {
                std::fprintf(stderr, "task failed: %s\n", e.what());
            } catch (...) {
                std::fprintf(stderr, "task failed\n");
            }
            std::lock_guard done_lock(m_mutex);
            slot.done = true;
        });
    }
    // Joining happens outside the lock; those threads have already finished.
    for (Slot& slot : finished) slot.thread.join();
}

void TaskRunner::join_all() {
    for (;;) {
        std::list<Slot> all;
        {
            std::lock_guard lock(m_mutex);
            if (m_slots.empty()) return;
            all.swap(m_slots);
        }
        for (Slot& slot : all) slot.thread.join();
    }
}

}
