#include "server_end_notice.h"

#include "platform/desktop_shell.h"

#include <string>

namespace tessaro {

void ServerEndNotice::run_begins(DesktopShell& shell, std::uint64_t generation) {
    std::lock_guard lock(m_mutex);
    if (generation > m_runs.newest) m_runs.newest = generation;
    if (!m_runs.showing) return;
    m_runs.showing = false;
    shell.run_on_main_thread([&shell] { shell.withdraw_server_ended_notice(); });
}

void ServerEndNotice::end_requested() {
    std::lock_guard lock(m_mutex);
    m_runs.asked_up_to = m_runs.newest;
}

void ServerEndNotice::run_ended(DesktopShell& shell, std::uint64_t generation, std::string_view text) {
    std::lock_guard lock(m_mutex);
    if (generation <= m_runs.asked_up_to || generation != m_runs.newest) return;
    // Each run has one watcher, which reports its end once; the mark makes
    // that a rule here too.
    m_runs.asked_up_to = generation;
    m_runs.showing = true;
    shell.run_on_main_thread([&shell, words = std::string(text)] { shell.notify_server_ended(words); });
}

}
