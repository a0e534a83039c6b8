#include "json.h"

namespace tessaro {

Json parse_json_within_depth(std::string_view text) {
    bool too_deep = false;
    const Json::parser_callback_t limit_depth = [&](int depth, Json::parse_event_t event, Json&) {
        using Event = Json::parse_event_t;
        if ((event == Event::object_start || event == Event::array_start) && depth >= MAX_JSON_DEPTH) {
            too_deep = true;
        }
        // Once too deep, nothing of the value is kept: the reader goes on to
        // the end of the text without building it.
        return !too_deep;
    };
    Json value = Json::parse(text.begin(), text.end(), limit_depth, false);
    if (too_deep) return Json(Json::value_t::discarded);
    return value;
}

}
