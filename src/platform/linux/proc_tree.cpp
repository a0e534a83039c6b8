/*
 * Reads parent and process group out of the stat files below a procfs mount, for one pid or for a
 * whole process tree. The two public functions share one parser, which yields nothing for a
 * process that can no longer be read. The tree is built in two phases: a scan that sorts pids by
 * parent, then a walk down from the root. Nothing is kept between calls, and processes may come
 * and go during the scan.
 */
#include "proc_tree.h"

#include <charconv>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <optional>
#include <string>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>

namespace tessaro {
namespace {

bool all_digits(const char* name) {
    if (*name == '\0') return false;
    for (; *name != '\0'; ++name) {
        if (*name < '0' || *name > '9') return false;
    }
    return true;
}

// A stat line is short; the name in it is at most 16 bytes.
std::optional<std::string> read_stat(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string line(1024, '\0');
    const ssize_t n = ::read(fd, line.data(), line.size());
    ::close(fd);
    if (n <= 0) return std::nullopt;
    line.resize(static_cast<std::size_t>(n));
    return line;
}

std::optional<ProcessStat> parse_stat(const std::filesystem::path& path) {
    const std::optional<std::string> stat = read_stat(path);
    if (!stat) return std::nullopt;
    // "pid (name) state ppid pgrp ...": the name may hold anything, so the
    // fields start after its last parenthesis.
    const std::size_t close = stat->rfind(')');
    // In "42 (a) b) S 7 42" the last parenthesis is followed by space, state, space, so the
    // parent's first digit is four characters on.
    if (close == std::string::npos || close + 4 >= stat->size()) return std::nullopt;
    const char* end = stat->data() + stat->size();
    ProcessStat fields;
    auto parsed = std::from_chars(stat->data() + close + 4, end, fields.parent);
    if (parsed.ec != std::errc() || parsed.ptr == end) return std::nullopt;
    // Skips the one space after the parent. If no number can be read, group keeps its 0, which
    // process_tree never matches.
    std::from_chars(parsed.ptr + 1, end, fields.group);
    return fields;
}

}

std::optional<ProcessStat> process_stat(const std::filesystem::path& proc, std::uint32_t pid) {
    return parse_stat(proc / std::to_string(pid) / "stat");
}

std::vector<std::uint32_t> process_tree(const std::filesystem::path& proc, std::uint32_t root, std::uint32_t group) {
    std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> children;
    std::vector<std::uint32_t> tree{root};
    if (DIR* processes = ::opendir(proc.c_str())) {
        while (const dirent* process = ::readdir(processes)) {
            if (!all_digits(process->d_name)) continue;
            const std::optional<ProcessStat> stat = parse_stat(proc / process->d_name / "stat");
            if (!stat) continue;
            std::uint32_t pid = 0;
            std::from_chars(process->d_name, process->d_name + std::strlen(process->d_name), pid);
            if (pid == root) continue;
            // Each pid goes either straight into the tree or under its parent, not both, so a
            // group member that is also a descendant is listed once.
            if (group != 0 && stat->group == group) {
                tree.push_back(pid);
            } else {
                children[stat->parent].push_back(pid);
            }
        }
        ::closedir(processes);
    }
    // Walks by index because the loop appends to the vector it reads.
    for (std::size_t at = 0; at < tree.size(); ++at) {
        const auto found = children.find(tree[at]);
        if (found == children.end()) continue;
        for (const std::uint32_t child : found->second) tree.push_back(child);
        children.erase(found);  // a pid is walked once, whatever the table says
    }
    return tree;
}

}
