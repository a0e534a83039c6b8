#include "win32_ui_queue.h"

#include <utility>

namespace tessaro {
namespace {

constexpr UINT RUN_POSTED = WM_APP + 1;
constexpr const wchar_t* CLASS_NAME = L"TessaroUiQueue";

}

Win32UiQueue::Win32UiQueue() {
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof window_class;
    window_class.lpfnWndProc = &Win32UiQueue::window_proc;
    window_class.hInstance = ::GetModuleHandleW(nullptr);
    window_class.lpszClassName = CLASS_NAME;
    ::RegisterClassExW(&window_class);
    m_window = ::CreateWindowExW(0, CLASS_NAME, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, window_class.hInstance, this);
    if (m_window != nullptr) ::SetWindowLongPtrW(m_window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
}

Win32UiQueue::~Win32UiQueue() {
    close();
    if (m_window != nullptr) ::DestroyWindow(m_window);
}

void Win32UiQueue::post_to_ui(std::move_only_function<void()> fn) {
    bool schedule = false;
    {
        std::lock_guard lock(m_mutex);
        if (m_closed || m_window == nullptr) return;
        m_jobs.push_back(std::move(fn));
        schedule = !std::exchange(m_scheduled, true);
    }
    if (schedule && !::PostMessageW(m_window, RUN_POSTED, 0, 0)) {
        std::lock_guard lock(m_mutex);
        m_scheduled = false;
    }
}

void Win32UiQueue::close() {
    std::deque<std::move_only_function<void()>> dropped;
    std::lock_guard lock(m_mutex);
    m_closed = true;
    dropped.swap(m_jobs);
}

void Win32UiQueue::drain() {
    std::deque<std::move_only_function<void()>> jobs;
    {
        std::lock_guard lock(m_mutex);
        jobs.swap(m_jobs);
        m_scheduled = false;
    }
    for (auto& job : jobs) {
        // A closure that throws must not take the message loop with it.
        try {
            job();
        } catch (...) {
        }
    }
}

LRESULT CALLBACK Win32UiQueue::window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == RUN_POSTED) {
        if (auto* self = reinterpret_cast<Win32UiQueue*>(::GetWindowLongPtrW(window, GWLP_USERDATA))) self->drain();
        return 0;
    }
    return ::DefWindowProcW(window, message, wparam, lparam);
}

}
