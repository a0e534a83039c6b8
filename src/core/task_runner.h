#pragma once

#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace tessaro {

// The asynchronous runtime: runs detached tasks, each on its own thread (an
// output watcher blocks for its child's whole life, so a fixed pool could
// starve). Nobody awaits a task; the runner only joins them when it is
// destroyed, so no task outlives the state it uses. Finished threads are
// reaped as new tasks arrive. Safe to call from any thread.
class TaskRunner {
public:
    TaskRunner() = default;
    ~TaskRunner();
    TaskRunner(const TaskRunner&) = delete;
    TaskRunner& operator=(const TaskRunner&) = delete;

    void spawn(std::move_only_function<void()> task);

    // Blocks until every task has ended. For shutdown and tests.
    void join_all();

private:
    struct Slot {
        std::thread thread;
        bool done = false;
    };
    void reap_finished_locked(std::list<Slot>& finished);

    std::mutex m_mutex;
    std::list<Slot> m_slots;
};

}
