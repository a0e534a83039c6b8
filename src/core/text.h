#pragma once

#include <filesystem>
#include <string>
#include <string_view>

// Text helpers for output and paths that come from outside: everything here
// takes arbitrary bytes and never fails.
namespace tessaro::text {

// Decodes bytes as UTF-8, replacing each maximal invalid subsequence with U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);

bool is_valid_utf8(std::string_view bytes);

// Only bytes below 0x80 (which is always valid UTF-8).
bool is_ascii(std::string_view bytes);

// Removes Unicode white space (the White_Space property) from the end / both ends.
// Expects valid UTF-8.
std::string_view trim_end(std::string_view text);
std::string_view trim(std::string_view text);

// Lower-cases text for keyword matching: ASCII capitals and the few non-ASCII
// capitals whose lower-case form is ASCII; everything else stays as it is.
std::string fold_case_for_matching(std::string_view text);
// The same into `out`, whose storage is reused.
void fold_case_for_matching(std::string_view text, std::string& out);

// The path as displayed, with parts that are not valid UTF-8 replaced by U+FFFD.
std::string path_to_display(const std::filesystem::path& path);

// Encodes one code point as UTF-8 (used for U+FFFD and tests).
std::string encode_utf8(char32_t code_point);

}
