#include "text.h"

namespace tessaro::text {

// Windows paths are UTF-16 and may hold unpaired surrogates, which the
// standard conversion refuses; decode by hand so they become U+FFFD. Parts
// are joined with the backslash whatever separator was written.
std::string path_to_display(const std::filesystem::path& path) {
    const std::wstring& native = path.native();
    std::string out;
    out.reserve(native.size());
    for (std::size_t i = 0; i < native.size(); ++i) {
        const char32_t unit = static_cast<char16_t>(native[i]);
        if (unit == U'/') {
            out.push_back('\\');
        } else if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < native.size() &&
                   static_cast<char16_t>(native[i + 1]) >= 0xDC00 && static_cast<char16_t>(native[i + 1]) <= 0xDFFF) {
            const char32_t low = static_cast<char16_t>(native[++i]);
            out += encode_utf8(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
        } else if (unit >= 0xD800 && unit <= 0xDFFF) {
            out += encode_utf8(0xFFFD);
        } else {
            out += encode_utf8(unit);
        }
    }
    return out;
}

}
