#include "json.h"

namespace tessaro {

bool json_nesting_within(std::string_view text, int max_depth) {
    // Brackets count only outside strings; inside one, a backslash takes the
    // next byte with it, so an escaped quote does not end the string.
    int depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        switch (c) {
        case '\0':
            // The reader takes a NUL outside a string for the end of the
            // text (and any other reader would refuse it), so nothing after
            // it is read.
            return true;
        case '"': in_string = true; break;
        case '[':
        case '{':
            if (++depth > max_depth) return false;
            break;
        case ']':
        case '}':
            // A closing bracket too many is not JSON; the parse refuses it.
            if (depth > 0) --depth;
            break;
        default: break;
        }
    }
    return true;
}

Json parse_json_within_depth(std::string_view text) {
    // The nesting is checked before anything is built, and the value is then
    // read without a callback: the callback reader of the JSON library
    // rescans every finished array or object's parent for discarded members,
    // which is quadratic in an array of many objects.
    if (!json_nesting_within(text, MAX_JSON_DEPTH)) return Json(Json::value_t::discarded);
    return Json::parse(text.begin(), text.end(), nullptr, false);
}

}
