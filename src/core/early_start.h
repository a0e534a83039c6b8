#pragma once

#include "settings.h"
#include "supervisor.h"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace tessaro {

class KnownFolders;
class ProcessLauncher;
class SecureRandom;
struct AppConfig;

// The data folder, resolved and created (a failure to create it is ignored),
// and the settings read from it: what the set-up step begins with.
struct StartInputs {
    std::filesystem::path data_dir;
    Settings settings;
};

// What a primary instance reads, and the server it starts, before its window
// exists: the server needs only the data folder, the settings and the
// environment, and the toolkit takes most of a start. The set-up step takes
// all of it over in its place (run_setup), so the log and the events come in
// their usual order. A server never adopted is ended with this record.
struct EarlyStart {
    StartInputs inputs;
    // Set when the settings ask for the automatic start: the spawned server,
    // or why it could not be spawned (logged by the set-up step as a start's
    // error would be).
    std::optional<std::expected<SpawnedServer, std::string>> server;

    EarlyStart() = default;
    EarlyStart(EarlyStart&&) = default;
    EarlyStart& operator=(EarlyStart&&) = delete;
    ~EarlyStart() { discard(); }

    // Ends the spawned server, if still here, with what it started.
    void discard();
};

StartInputs read_start_inputs(KnownFolders& folders);

// Reads the start inputs and, when autostartServer is on, spawns the server
// as supervisor_start would, without a log entry or an event.
EarlyStart begin_early_start(const AppConfig& config, KnownFolders& folders, ProcessLauncher& processes,
                             SecureRandom& random);

}
