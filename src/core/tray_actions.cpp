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
        app.tasks().spawn([&app] {
            // From here on the program is ending: a restart still waiting
            // for the old server must not start a new one once it is gone.
            app.state().begin_exit();
            supervisor_stop(app);
            app.services().shell.request_exit(0);
        });
    }
}

void handle_window_close(App& app) {
    app.services().shell.hide_main_window();
    app.services().events.emit("hidden-to-tray", nullptr);
}

}
