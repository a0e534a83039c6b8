#include "gtk_ui_queue.h"

#include <glib.h>

namespace tessaro {

GtkUiQueue::~GtkUiQueue() {
    close();
}

void GtkUiQueue::post_to_ui(std::move_only_function<void()> fn) {
    std::lock_guard lock(m_mutex);
    if (m_closed) return;
    m_jobs.push_back(std::move(fn));
    if (!m_scheduled) {
        m_scheduled = true;
        m_source = g_idle_add_full(G_PRIORITY_DEFAULT, &GtkUiQueue::drain, this, nullptr);
    }
}

void GtkUiQueue::close() {
    std::deque<std::move_only_function<void()>> dropped;
    std::lock_guard lock(m_mutex);
    m_closed = true;
    if (m_scheduled && m_source != 0) g_source_remove(m_source);
    m_scheduled = false;
    m_source = 0;
    dropped.swap(m_jobs);
}

int GtkUiQueue::drain(void* data) {
    auto* self = static_cast<GtkUiQueue*>(data);
    std::deque<std::move_only_function<void()>> jobs;
    {
        std::lock_guard lock(self->m_mutex);
        jobs.swap(self->m_jobs);
        self->m_scheduled = false;
        self->m_source = 0;
    }
    for (auto& job : jobs) {
        try {
            job();
        } catch (...) {
            // One failing job must not take the rest of the burst with it.
        }
    }
    return G_SOURCE_REMOVE;
}

}
