#include "tray_actions.h"

#include "app.h"
#include "supervisor.h"

namespace tessaro {

void handle_tray_menu(App& app, std::string_view id) {
    if (id == "show") {
        app.services().shell.show_main_window();
    } else if (id == "restart") {
        app.tasks().spawn([&app] { (void)supervisor_restart(app); });
    } else if (id == "quit") {
        const auto quit = [&app] {
            // From here on the program is ending: a restart still waiting
            // for the old server must not start a new one once it is gone.
            app.state().begin_exit();
            supervisor_stop(app);
            app.services().shell.request_exit(0);
        };
        // A thread of its own, not the pool: every worker may be held by a
        // slow task (a health answer still being read), and Quit waits for
        // none of them.
        if (!app.tasks().spawn_long(quit)) {
            // No thread for the orderly stop: exit all the same, and the
            // final exit kills the server.
            app.state().begin_exit();
            app.services().shell.request_exit(0);
        }
    }
}

void handle_window_close(App& app) {
    app.services().shell.hide_main_window();
    app.services().events.emit("hidden-to-tray", nullptr);
}

}
