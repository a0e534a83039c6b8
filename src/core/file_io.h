#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace tessaro {

// Whether the file-system metadata of the path (following links) can be read.
bool metadata_readable(const std::filesystem::path& path);

// The whole file as bytes; nothing when it cannot be opened or read, is
// not a regular file (a folder or a FIFO in its place), or is longer than
// `limit` bytes, which is found by reading at most limit + 1 of them (the
// size the system reports may be wrong or change). Never blocks on open.
std::optional<std::string> read_whole_file(const std::filesystem::path& path, std::size_t limit);

// Copies a file's bytes into a new file `to`, which must not exist (a link
// there is not followed). The new file gets the mode of any new file of the
// user's (0666, or 0777 for a program, less the umask), not the source's.
std::error_code copy_into_new_file(const std::filesystem::path& from, const std::filesystem::path& to);

}
