#include "app.h"

#include "supervisor.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace tessaro {

App::App(AppServices services, AppConfig config) : m_services(services), m_config(std::move(config)) {}

App::~App() {
    shut_down();
}

void App::register_state(std::unique_ptr<AppState> state) {
    m_state = std::move(state);
}

AppState& App::state() {
    if (!m_state) {
        // A programming error: nothing may run before the set-up step.
        std::fputs("tessaro: application state used before it was created\n", stderr);
        std::abort();
    }
    return *m_state;
}

namespace {

void end_the_server(App& app) {
    if (!app.has_state()) return;
    app.state().begin_exit();
    supervisor_kill(app.state());
}

}

bool App::exit_within(std::chrono::milliseconds bound) {
    end_the_server(*this);
    return m_tasks.close(bound);
}

void App::shut_down() {
    end_the_server(*this);
    // The kill has woken every stop waiting for the server; what is left ends
    // within its own time limits.
    m_tasks.close_and_wait();
}

}
