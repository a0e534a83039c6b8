#pragma once

#include <functional>
#include <string_view>

namespace tessaro {

// What the portable core asks of the window and the event loop. All calls are
// made on the main thread except request_exit() and run_on_main_thread(),
// which any thread may call.
class DesktopShell {
public:
    virtual ~DesktopShell() = default;
    // Shows and focuses the window labelled "main"; does nothing without one.
    virtual void show_main_window() = 0;
    virtual void hide_main_window() = 0;
    // Asks the event loop to end; the final exit then runs as usual.
    virtual void request_exit(int code) = 0;
    // Runs `fn` later on the main thread, in the order posted. Once the final
    // exit has begun it may be dropped unrun, so it captures only plain data
    // and references to what outlives the App.
    virtual void run_on_main_thread(std::move_only_function<void()> fn) = 0;
    // The server ended by itself: an end that is not a Stop, Restart or Quit asked
    // for by the user or the program. `text` is the log's own words for that end
    // (as the "[Server] ..." entry says it, without the prefix). Called on the
    // main thread, at most once per server run.
    virtual void notify_server_ended([[maybe_unused]] std::string_view text) {}
    // A server runs again: take back the notice, if one is showing.
    virtual void withdraw_server_ended_notice() {}
};

}
