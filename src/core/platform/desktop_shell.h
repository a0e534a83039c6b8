#pragma once

namespace tessaro {

// What the portable core asks of the window and the event loop. All calls are
// made on the main thread except request_exit(), which any thread may call.
class DesktopShell {
public:
    virtual ~DesktopShell() = default;
    // Shows and focuses the window labelled "main"; does nothing without one.
    virtual void show_main_window() = 0;
    virtual void hide_main_window() = 0;
    // Asks the event loop to end; the final exit then runs as usual.
    virtual void request_exit(int code) = 0;
};

}
