#pragma once

#include "json.h"

#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace tessaro {

class App;

// One answer per call: resolved with a JSON value, or rejected with one (a
// string for every error the program produces itself).
struct CommandOutcome {
    bool ok = true;
    Json value;
};

using CommandCompletion = std::move_only_function<void(CommandOutcome)>;

// What open_path answers for a path that is not a folder, followed by the path.
inline constexpr std::string_view NOT_A_FOLDER_TEXT = "only folders can be opened: ";

// The named commands the control window may call. Sync commands run on the
// caller's thread (the main thread) and complete before dispatch() returns;
// async ones run as tasks and complete from a worker thread, so the shell must
// hand such answers back to its own thread. Arguments are read before any
// body runs; a bad one is rejected with a text beginning "invalid args ".
class CommandSurface {
public:
    explicit CommandSurface(App& app) : m_app(app) {}

    static std::span<const std::string_view> command_names();
    static bool is_command(std::string_view name);

    void dispatch(std::string_view name, const Json& arguments, CommandCompletion done);

private:
    App& m_app;
};

}
