#pragma once

#include <deque>
#include <functional>
#include <mutex>

namespace tessaro {

// The one way into the GTK main thread from any other thread. Functions run in
// the order posted; a burst of posts costs one idle callback, scheduled at
// G_PRIORITY_DEFAULT so answers are not starved by redraws. (Not
// g_main_context_invoke: it runs the function right away on the caller's
// thread whenever nobody owns the context, e.g. during shutdown.)
class GtkUiQueue {
public:
    GtkUiQueue() = default;
    ~GtkUiQueue();
    GtkUiQueue(const GtkUiQueue&) = delete;
    GtkUiQueue& operator=(const GtkUiQueue&) = delete;

    // Safe from any thread. After close() the function is dropped unrun, so
    // it must capture only plain data and pointers, never owning references
    // to GTK or WebKit objects.
    void post_to_ui(std::move_only_function<void()> fn);

    // Main thread, at the final exit: nothing posted later runs.
    void close();

private:
    static int drain(void* self);

    std::mutex m_mutex;
    std::deque<std::move_only_function<void()>> m_jobs;
    bool m_scheduled = false;
    bool m_closed = false;
    unsigned m_source = 0;
};

}
