#pragma once

#include <cstddef>

namespace tessaro {

// Unmaps from this process the resident pages of read-only file mappings
// (program and library code, read-only data, mapped caches) that hold nothing
// but the file's own contents. They stay in the system's page cache, so what
// touches them again takes a minor fault, not a disk read; until then the
// resting program no longer holds them. Mappings with a private copy of any
// page (relocated data) and writable mappings are left alone: dropping those
// would lose what was written. Returns the KiB unmapped. Any thread.
std::size_t drop_clean_file_pages();

}
