#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace tessaro {

// A started child process. The handle owns the write end of the child's
// standard input, which stays open and unwritten for the child's whole life.
// Dropping the handle releases it without ending the process. kill() may be
// called from any thread.
class ChildProcess {
public:
    virtual ~ChildProcess() = default;
    virtual int pid() const = 0;
    // Terminates the process at once (SIGKILL / TerminateProcess).
    virtual std::expected<void, std::string> kill() = 0;
};

enum class OutputStream { Stdout, Stderr };

struct OutputChunk {
    OutputStream stream;
    std::string bytes;
};

// The platform failed to read the output or to wait for the process.
struct ChildErrorReport {
    std::string text;
};

// The process ended; no exit code when a signal ended it.
struct ChildTerminated {
    std::optional<int> exit_code;
};

// Nothing happened within the wait given to ChildEvents::next().
struct ChildIdle {};

using ChildEvent = std::variant<OutputChunk, ChildErrorReport, ChildTerminated, ChildIdle>;

// The child's event stream, read by exactly one thread (its output watcher):
// output chunks in arrival order, error reports, then one termination report.
class ChildEvents {
public:
    virtual ~ChildEvents() = default;
    // Blocks until the next event or until `wait` has passed (ChildIdle);
    // WAIT_FOREVER (any negative wait) blocks until the next event.
    // Returns nothing once the stream is over (after the termination report).
    virtual std::optional<ChildEvent> next(std::chrono::milliseconds wait) = 0;

    static constexpr std::chrono::milliseconds WAIT_FOREVER{-1};
};

struct SpawnRequest {
    std::filesystem::path program;
    std::vector<std::string> arguments;
    // Added to the program's own environment, replacing inherited variables of the same name.
    std::vector<std::pair<std::string, std::string>> environment_additions;
};

struct SpawnedChild {
    std::unique_ptr<ChildProcess> handle;
    std::unique_ptr<ChildEvents> events;
};

// Starts children with all three standard streams piped. The child inherits no
// other descriptor of ours; an exec failure is reported as the spawn's error.
class ProcessLauncher {
public:
    virtual ~ProcessLauncher() = default;
    virtual std::expected<SpawnedChild, std::string> spawn(const SpawnRequest& request) = 0;
};

}
