#pragma once

#include <windows.h>

#include <deque>
#include <functional>
#include <mutex>

namespace tessaro {

// The one way onto the UI thread from any other thread: closures posted to a
// message-only window, run by the message loop in the order posted. A burst
// of posts costs one window message.
class Win32UiQueue {
public:
    // UI thread; the message loop must run for posted closures to run.
    Win32UiQueue();
    ~Win32UiQueue();
    Win32UiQueue(const Win32UiQueue&) = delete;
    Win32UiQueue& operator=(const Win32UiQueue&) = delete;

    bool valid() const { return m_window != nullptr; }

    // Safe from any thread. After close() the closure is dropped unrun.
    void post_to_ui(std::move_only_function<void()> fn);

    // UI thread, at the final exit: nothing posted later runs.
    void close();

private:
    static LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
    void drain();

    HWND m_window = nullptr;
    std::mutex m_mutex;
    std::deque<std::move_only_function<void()>> m_jobs;
    bool m_scheduled = false;
    bool m_closed = false;
};

}
