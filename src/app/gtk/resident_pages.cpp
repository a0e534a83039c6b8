#include "resident_pages.h"

#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace tessaro {
namespace {

struct Mapping {
    unsigned long start = 0;
    unsigned long end = 0;
    bool read_only_file = false;
    std::size_t rss_kib = 0;
    std::size_t anonymous_kib = 0;
};

bool droppable(const Mapping& m) {
    return m.read_only_file && m.anonymous_kib == 0 && m.rss_kib > 0;
}

}

std::size_t drop_clean_file_pages() {
    std::FILE* smaps = std::fopen("/proc/self/smaps", "re");
    if (smaps == nullptr) return 0;
    // Gathered first and unmapped after the file is closed: the list does not
    // change under the reader that way.
    std::vector<Mapping> found;
    Mapping current;
    bool have_current = false;
    char line[4096];
    while (std::fgets(line, sizeof line, smaps) != nullptr) {
        unsigned long start = 0, end = 0;
        char perms[8] = {};
        unsigned long offset = 0;
        char device[16] = {};
        unsigned long inode = 0;
        int consumed = 0;
        if (std::sscanf(line, "%lx-%lx %7s %lx %15s %lu %n", &start, &end, perms, &offset, device, &inode, &consumed) >=
            6) {
            if (have_current && droppable(current)) found.push_back(current);
            current = Mapping{.start = start, .end = end};
            have_current = true;
            const char* path = line + consumed;
            // A file of its own (inode set, a path), never writable.
            current.read_only_file = inode != 0 && path[0] == '/' && perms[1] != 'w';
            continue;
        }
        std::size_t value = 0;
        if (std::sscanf(line, "Rss: %zu kB", &value) == 1) current.rss_kib = value;
        if (std::sscanf(line, "Anonymous: %zu kB", &value) == 1) current.anonymous_kib = value;
    }
    if (have_current && droppable(current)) found.push_back(current);
    std::fclose(smaps);

    std::size_t dropped = 0;
    for (const Mapping& m : found) {
        if (::madvise(reinterpret_cast<void*>(m.start), m.end - m.start, MADV_DONTNEED) == 0) dropped += m.rss_kib;
    }
    return dropped;
}

}
