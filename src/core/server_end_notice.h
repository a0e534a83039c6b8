#pragma once

#include <cstdint>
#include <mutex>
#include <string_view>

namespace tessaro {

class DesktopShell;

// Decides which ends of the server the user is told about: an end nobody
// asked for, that is, not a Stop, Restart or Quit nor the final exit. A start
// whose child then exits (its port taken) ends by itself as well.
//
// Runs are the supervisor's generations. Whoever ends the server marks every
// run begun so far as asked to end before it sends the shutdown request or
// the kill, so the exit that follows always finds the mark; a run whose end
// is in doubt (it crashed just as a stop came) is not told about.
//
// Safe from any thread. The notice and its withdrawal are posted to the main
// thread while the decision is held, so they arrive in the order decided.
class ServerEndNotice {
public:
    // A start is about to record the child of `generation`: takes back a
    // notice still showing. Called before the child is recorded, so that no
    // end of it can be asked for before this run is known.
    void run_begins(DesktopShell& shell, std::uint64_t generation);
    // A stop, restart, quit or the final exit is about to end the server.
    void end_requested();
    // The watcher of `generation` has recorded its end; `text` is the log's
    // words for it. Tells the shell when the end was not asked for and no
    // newer run has begun meanwhile.
    void run_ended(DesktopShell& shell, std::uint64_t generation, std::string_view text);

private:
    struct Runs {
        std::uint64_t newest = 0;      // the newest run begun
        std::uint64_t asked_up_to = 0; // every run up to this one was asked to end
        bool showing = false;          // a notice was posted and not yet taken back
    };
    std::mutex m_mutex;
    Runs m_runs;
};

}
