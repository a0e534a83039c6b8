#include "task_runner.h"

#include <cstdio>
#include <exception>
#include <optional>
#include <system_error>
#include <utility>

namespace tessaro {
namespace {

void run_guarded(std::move_only_function<void()>& task) {
    // No exception may escape a thread body: it would end the process.
    try {
        task();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "task failed: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "task failed\n");
    }
}

}

TaskRunner::~TaskRunner() {
    close_and_wait();
}

bool TaskRunner::spawn(std::move_only_function<void()> task) {
    {
        std::lock_guard lock(m_mutex);
        if (m_closed) return false;
        m_queue.push_back(std::move(task));
        const std::size_t idle = m_workers.size() - m_busy_workers;
        if (m_queue.size() > idle && m_workers.size() < MAX_WORKERS) {
            try {
                m_workers.emplace_back([this] { work(); });
                ++m_live_threads;
            } catch (const std::system_error&) {
                // No new thread now: a worker that frees up takes the task,
                // and without any worker it cannot run at all.
                if (m_workers.empty()) {
                    m_queue.pop_back();
                    return false;
                }
            }
        }
    }
    m_wake.notify_one();
    return true;
}

bool TaskRunner::spawn_long(std::move_only_function<void()> task) {
    std::list<LongTask> finished;
    {
        std::lock_guard lock(m_mutex);
        if (m_closed) return false;
        for (auto it = m_long_tasks.begin(); it != m_long_tasks.end();) {
            const auto next = std::next(it);
            if (it->done) finished.splice(finished.end(), m_long_tasks, it);
            it = next;
        }
        LongTask& slot = m_long_tasks.emplace_back();
        try {
            // The slot is assigned before the thread can look at it: the
            // thread takes the lock held here before it marks the slot done.
            slot.thread = std::thread([this, &slot, task = std::move(task)]() mutable {
                run_guarded(task);
                task = nullptr;
                std::lock_guard done_lock(m_mutex);
                slot.done = true;
                --m_running_long;
                thread_ended_locked();
            });
        } catch (const std::system_error&) {
            m_long_tasks.pop_back();
            return false;
        }
        ++m_running_long;
        ++m_live_threads;
    }
    // These threads have already finished their bodies.
    for (LongTask& done : finished) done.thread.join();
    return true;
}

void TaskRunner::work() {
    for (;;) {
        std::move_only_function<void()> task;
        {
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock, [&] { return m_closed || !m_queue.empty(); });
            if (m_closed) break;
            task = std::move(m_queue.front());
            m_queue.pop_front();
            ++m_busy_workers;
        }
        run_guarded(task);
        // What the task captured goes before the worker counts as idle again.
        task = nullptr;
        {
            std::lock_guard lock(m_mutex);
            --m_busy_workers;
        }
        m_changed.notify_all();
    }
    std::lock_guard lock(m_mutex);
    thread_ended_locked();
}

void TaskRunner::thread_ended_locked() {
    --m_live_threads;
    m_changed.notify_all();
}

bool TaskRunner::close(std::chrono::milliseconds bound) {
    return close_within(bound);
}

void TaskRunner::close_and_wait() {
    (void)close_within(std::nullopt);
}

bool TaskRunner::close_within(std::optional<std::chrono::milliseconds> bound) {
    std::deque<std::move_only_function<void()>> dropped;
    {
        std::lock_guard lock(m_mutex);
        m_closed = true;
        dropped.swap(m_queue);
    }
    m_wake.notify_all();
    // Destroyed outside the lock: a dropped task's captures may do anything.
    dropped.clear();

    std::vector<std::thread> threads;
    {
        std::unique_lock lock(m_mutex);
        const auto all_ended = [&] { return m_live_threads == 0; };
        if (bound) {
            if (!m_changed.wait_for(lock, *bound, all_ended)) return false;
        } else {
            m_changed.wait(lock, all_ended);
        }
        threads = std::move(m_workers);
        m_workers.clear();
        for (LongTask& task : m_long_tasks) threads.push_back(std::move(task.thread));
        m_long_tasks.clear();
    }
    // Every body has ended; the joins only collect the threads.
    for (std::thread& thread : threads) {
        if (thread.joinable()) thread.join();
    }
    return true;
}

std::size_t TaskRunner::worker_count() const {
    std::lock_guard lock(m_mutex);
    return m_workers.size();
}

}
