#include "early_start.h"

#include "app.h"
#include "user_folder.h"

#include <system_error>

namespace tessaro {

void EarlyStart::discard() {
    if (server && *server) discard_spawned_server(**server);
    server.reset();
}

StartInputs read_start_inputs(KnownFolders& folders) {
    StartInputs inputs;
    inputs.data_dir = resolve_data_dir(folders);
    std::error_code ec;
    if (!inputs.data_dir.empty()) std::filesystem::create_directories(inputs.data_dir, ec);
    inputs.settings = load_settings(inputs.data_dir);
    return inputs;
}

EarlyStart begin_early_start(const AppConfig& config, KnownFolders& folders, ProcessLauncher& processes,
                             SecureRandom& random) {
    EarlyStart early;
    early.inputs = read_start_inputs(folders);
    if (early.inputs.settings.autostartServer) {
        // The options build_start_options gives the set-up step's start.
        const StartOptions options{early.inputs.data_dir, early.inputs.settings.browserPath};
        early.server = spawn_server(config, options, processes, random);
    }
    return early;
}

}
