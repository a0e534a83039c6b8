#include "app_state.h"

#include "constants.h"

#include <utility>

namespace tessaro {

AppState::AppState(std::filesystem::path data_dir, std::string internal_secret, Settings settings)
    : m_data_dir(std::move(data_dir)),
      m_log(LOG_CAPACITY),
      m_settings(std::move(settings)) {
    m_child.secret = std::move(internal_secret);
}

std::string AppState::internal_secret() const {
    std::lock_guard lock(m_child_mutex);
    return m_child.secret;
}

std::optional<AppState::ChildRecord> AppState::current_child() const {
    std::lock_guard lock(m_child_mutex);
    if (!m_child.handle) return std::nullopt;
    return ChildRecord{m_child.generation, static_cast<std::uint32_t>(m_child.handle->pid()), m_child.secret};
}

bool AppState::port_proven(std::uint64_t generation) const {
    std::lock_guard lock(m_port_check_mutex);
    return m_port_check.proven == generation;
}

void AppState::mark_port_proven(std::uint64_t generation) {
    std::lock_guard lock(m_port_check_mutex);
    m_port_check.proven = generation;
}

bool AppState::claim_holder_report(std::uint64_t generation) {
    std::lock_guard lock(m_port_check_mutex);
    if (m_port_check.reported == generation) return false;
    m_port_check.reported = generation;
    return true;
}

Settings AppState::settings() const {
    std::lock_guard lock(m_settings_mutex);
    return m_settings;
}

void AppState::replace_settings(Settings settings) {
    std::lock_guard lock(m_settings_mutex);
    m_settings = std::move(settings);
}

bool AppState::is_running() const {
    std::lock_guard lock(m_running_mutex);
    return m_running.running;
}

AppState::StartGate AppState::begin_start() {
    std::unique_lock lock(m_running_mutex);
    m_running_changed.wait(lock, [&] { return !m_running.starting || m_running.exiting; });
    if (m_running.exiting) return StartGate::Exiting;
    if (m_running.running) return StartGate::AlreadyRunning;
    m_running.starting = true;
    return StartGate::Go;
}

void AppState::abandon_start() {
    {
        std::lock_guard lock(m_running_mutex);
        m_running.starting = false;
    }
    m_running_changed.notify_all();
}

std::uint64_t AppState::next_generation() {
    return ++m_last_generation;
}

void AppState::record_started(std::unique_ptr<ChildProcess> child, std::uint64_t generation, std::string secret) {
    // Running before the child: a kill that takes this child then always
    // finds the running flag already ours, and clears it (see
    // take_child_for_kill).
    {
        std::lock_guard lock(m_running_mutex);
        m_running.running = true;
        m_running.starting = false;
        m_running.generation = generation;
    }
    m_running_changed.notify_all();
    std::unique_ptr<ChildProcess> previous;
    {
        std::lock_guard lock(m_child_mutex);
        previous = std::exchange(m_child.handle, std::move(child));
        m_child.generation = generation;
        m_child.secret = std::move(secret);
    }
    // The gate lets a start through only once the recorded child has been
    // taken, so there is none to replace. Were one left, nothing could reach
    // it any more: it would hold the port, and its watcher the exit, for
    // ever; it is ended instead.
    if (previous) (void)previous->kill();
    previous.reset();
    std::lock_guard lock(m_last_exit_mutex);
    m_last_exit = LastExit{std::nullopt, generation};
}

bool AppState::record_exit(std::uint64_t generation, const std::string& message) {
    // Order matters: the last exit is written before the running flag turns
    // false, because a new start can only pass its guard after that; its
    // clearing of the last exit then always comes after ours.
    std::unique_ptr<ChildProcess> released;
    bool current = false;
    {
        std::lock_guard lock(m_child_mutex);
        if (m_child.generation == generation) {
            current = true;
            released = std::move(m_child.handle);
        }
    }
    released.reset();
    if (!current) return false;
    {
        std::lock_guard lock(m_last_exit_mutex);
        if (m_last_exit.generation <= generation) m_last_exit = LastExit{message, generation};
    }
    {
        std::lock_guard lock(m_running_mutex);
        if (m_running.generation == generation) m_running.running = false;
    }
    m_running_changed.notify_all();
    return true;
}

std::unique_ptr<ChildProcess> AppState::take_child_for_kill() {
    std::unique_ptr<ChildProcess> child;
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(m_child_mutex);
        child = std::move(m_child.handle);
        generation = m_child.generation;
    }
    // Only the flag of the generation taken: a start may have recorded its
    // child since, and clearing its flag would let the next start replace a
    // child that still runs.
    {
        std::lock_guard lock(m_running_mutex);
        if (m_running.generation == generation) m_running.running = false;
    }
    m_running_changed.notify_all();
    return child;
}

std::unique_ptr<ChildProcess> AppState::take_child_of(std::uint64_t generation) {
    std::unique_ptr<ChildProcess> child;
    {
        std::lock_guard lock(m_child_mutex);
        if (m_child.generation != generation) return nullptr;
        child = std::move(m_child.handle);
    }
    {
        std::lock_guard lock(m_running_mutex);
        if (m_running.generation == generation) m_running.running = false;
    }
    m_running_changed.notify_all();
    return child;
}

bool AppState::wait_until_stopped(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(m_running_mutex);
    m_running_changed.wait_for(lock, timeout, [&] { return !m_running.running; });
    return m_running.running;
}

void AppState::begin_exit() {
    {
        std::lock_guard lock(m_running_mutex);
        m_running.exiting = true;
    }
    m_running_changed.notify_all();
}

bool AppState::exiting() const {
    std::lock_guard lock(m_running_mutex);
    return m_running.exiting;
}

std::optional<std::string> AppState::last_exit() const {
    std::lock_guard lock(m_last_exit_mutex);
    return m_last_exit.message;
}

}
