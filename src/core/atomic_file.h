#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace tessaro {

// Replaces `target` with exactly `contents`: the bytes go to a temporary file
// beside it, are flushed to disk and then renamed over the target, so a crash
// never leaves a torn or empty file behind. On failure the target is untouched
// and the temporary file is removed.
std::expected<void, std::string> write_file_atomically(const std::filesystem::path& target, std::string_view contents);

}
