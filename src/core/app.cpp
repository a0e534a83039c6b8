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

void App::shut_down() {
    if (m_state) supervisor_kill(*m_state);
    m_tasks.join_all();
}

}
