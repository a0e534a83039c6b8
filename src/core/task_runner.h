#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace tessaro {

// The asynchronous runtime. Short tasks (commands, tray actions) run on a
// small pool of worker threads that lives as long as the runner: a worker is
// added only when a task finds none idle, up to MAX_WORKERS, and then stays.
// A long task (an output watcher, which blocks for its child's whole life)
// gets a thread of its own instead, so it can never hold a worker and starve
// the commands queued behind it. So does a task that must not wait behind
// the pool (Quit): the workers may all be held by slow tasks.
//
// Nobody awaits a task. close() ends the runner: no task is accepted from
// then on, queued ones are dropped, and it waits a bounded time for the
// running ones. A task that outlives that bound keeps its thread; the owner
// must then end the process without destroying what the task uses.
// Safe to call from any thread.
class TaskRunner {
public:
    static constexpr std::size_t MAX_WORKERS = 4;

    TaskRunner() = default;
    // Closes and waits for every task, without a bound.
    ~TaskRunner();
    TaskRunner(const TaskRunner&) = delete;
    TaskRunner& operator=(const TaskRunner&) = delete;

    // Queues a short task for the pool. False, and the task is dropped
    // unrun, once the runner is closed.
    bool spawn(std::move_only_function<void()> task);
    // Runs a task on a thread of its own, at once: one that blocks for long,
    // or one that must not queue behind the pool. False, and the task is
    // dropped unrun, once the runner is closed or no thread can be started.
    bool spawn_long(std::move_only_function<void()> task);

    // Refuses new tasks, drops the queued ones and waits at most `bound` for
    // the running ones to end. True when every thread has ended and been
    // joined. May be called again, with a new bound.
    bool close(std::chrono::milliseconds bound);

    // close() without a bound: waits for every running task.
    void close_and_wait();

    // Threads the pool has started so far (watchers not counted).
    std::size_t worker_count() const;

private:
    void work();
    bool close_within(std::optional<std::chrono::milliseconds> bound);
    void thread_ended_locked();

    mutable std::mutex m_mutex;
    std::condition_variable m_wake;     // a task was queued, or the runner closed
    std::condition_variable m_changed;  // a task or a thread ended
    std::deque<std::move_only_function<void()>> m_queue;
    std::vector<std::thread> m_workers;
    std::size_t m_busy_workers = 0;
    struct LongTask {
        std::thread thread;
        bool done = false;
    };
    std::list<LongTask> m_long_tasks;
    std::size_t m_running_long = 0;
    std::size_t m_live_threads = 0;
    bool m_closed = false;
};

}
