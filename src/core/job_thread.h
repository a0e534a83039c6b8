#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

namespace tessaro {

// One thread of its own that runs posted jobs one at a time, in the order
// they were posted. post() is safe from any thread. Destruction runs what is
// still queued, then joins; declare it after everything its jobs use, so it
// goes first.
class JobThread {
public:
    JobThread() : m_thread([this] { run(); }) {}
    ~JobThread() {
        {
            std::lock_guard lock(m_mutex);
            m_stopping = true;
        }
        m_wake.notify_all();
        m_thread.join();
    }
    JobThread(const JobThread&) = delete;
    JobThread& operator=(const JobThread&) = delete;

    // False, with the job dropped unrun, once destruction has begun.
    bool post(std::move_only_function<void()> job) {
        {
            std::lock_guard lock(m_mutex);
            if (m_stopping) return false;
            m_jobs.push_back(std::move(job));
        }
        m_wake.notify_one();
        return true;
    }

private:
    void run() {
        for (;;) {
            std::move_only_function<void()> job;
            {
                std::unique_lock lock(m_mutex);
                m_wake.wait(lock, [&] { return m_stopping || !m_jobs.empty(); });
                if (m_jobs.empty()) return;
                job = std::move(m_jobs.front());
                m_jobs.pop_front();
            }
            job();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::move_only_function<void()>> m_jobs;
    bool m_stopping = false;
    std::thread m_thread;  // last: starts once the rest exists
};

}
