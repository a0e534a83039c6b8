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
// A writer killed midway leaves its temporary file behind, so each write first
// removes those of earlier writes of the same target.
std::expected<void, std::string> write_file_atomically(const std::filesystem::path& target, std::string_view contents);

// Removes the temporary files that writes of `target` left behind: regular
// files named exactly "." + its name + "." + six letters or digits beside it.
// Anything else, whatever its name, is left alone. Failures are ignored.
void remove_stale_temporaries(const std::filesystem::path& target);

}
