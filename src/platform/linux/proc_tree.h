#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace tessaro {

struct ProcessStat {
    std::uint32_t parent = 0;
    std::uint32_t group = 0;
};

// A process's parent and process group from /proc/<pid>/stat, or nothing
// once it is gone.
std::optional<ProcessStat> process_stat(const std::filesystem::path& proc, std::uint32_t pid);

// A process and its descendants as /proc shows them now: one pass over every
// process's parent in /proc/<pid>/stat, then a walk down from `root`, which
// comes first. With `group`, members of that process group are added too,
// wherever their parents are (the orphans of a group leader that has ended).
std::vector<std::uint32_t> process_tree(const std::filesystem::path& proc, std::uint32_t root,
                                        std::uint32_t group = 0);

}
