#pragma once

#include "job_thread.h"
#include "platform/process_launcher.h"

namespace tessaro {

// A vfork-style clone and exec, with pidfds. Children are created by one long-lived spawner
// thread and ask the kernel to kill them when that thread ends (which is when
// this process ends, however it ends), so no rendering server outlives the
// program, not even after SIGKILL. The parent-death signal is tied to the
// creating thread, which is why short-lived task threads must not fork.
class LinuxProcessLauncher final : public ProcessLauncher {
public:
    std::expected<SpawnedChild, std::string> spawn(const SpawnRequest& request) override;

private:
    JobThread m_spawner;
};

}
