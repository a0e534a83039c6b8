#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace tessaro {

// Whether the file-system metadata of the path (following links) can be read.
bool metadata_readable(const std::filesystem::path& path);

// The whole file as bytes; nothing when it cannot be opened or read, is
// not a regular file (a folder or a FIFO in its place), or is longer than
// `limit` bytes, which is found by reading at most limit + 1 of them (the
// size the system reports may be wrong or change). Never blocks on open.
std::optional<std::string> read_whole_file(const std::filesystem::path& path, std::size_t limit);

}
