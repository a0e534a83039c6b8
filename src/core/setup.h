#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaro {

class App;
class SecureRandom;
struct EarlyStart;

// 24 bytes from the system's strong random source as 48 lowercase hex digits.
std::expected<std::string, std::string> make_internal_secret(SecureRandom& random);

// The platform steps of the set-up step, run by it in their place in the order.
struct SetupHooks {
    std::move_only_function<std::expected<void, std::string>()> build_tray;     // failure is fatal
    std::move_only_function<void()> attach_close_handler;                      // skipped when empty
    std::move_only_function<std::expected<void, std::string>()> register_url_scheme;
    std::move_only_function<void()> subscribe_opened_urls;                     // skipped when empty
    std::vector<std::string> launch_urls;                                      // addresses of this start
    std::move_only_function<void(std::string_view)> write_error_line;          // stderr when empty
};

// The one set-up step on the main thread: data folder, state with log buffer,
// secret and settings, the user folder, tray, close handler, the automatic
// server start, the URL scheme and this start's addresses, in that order. An
// error ends start-up. With an early start, its data folder and settings are
// used as read, and its server, if any, is adopted in the automatic start's
// place; one still there after an error is the caller's to discard.
std::expected<void, std::string> run_setup(App& app, SetupHooks& hooks, EarlyStart* early = nullptr);

// What the final exit of the event loop does: refuse every start from now on
// and kill any child still recorded. App::exit_within() then ends the tasks.
void on_final_exit(App& app);

}
