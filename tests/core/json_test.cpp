#include "json.h"

#include <gtest/gtest.h>

#include <string>

namespace tessaro {
namespace {

// The one-pass nesting check that runs before a body from outside is parsed.
TEST(JsonNesting, CountsBracketsOutsideStringsOnly) {
    struct Case {
        std::string text;
        int bound;
        bool within;
    };
    const Case cases[] = {
        {"1", 0, true},
        {"[]", 0, false},
        {"[]", 1, true},
        {"[{}]", 1, false},
        {R"([{"a":[1,{"b":2}]}])", 4, true},
        {R"([{"a":[1,{"b":2}]}])", 3, false},
        {"[{},{},{},{},{}]", 2, true},
        {R"(["[[[[", "{{{{"])", 1, true},
        {R"(["\"[[[["])", 1, true},           // an escaped quote does not end the string
        {R"(["\\", [[[]]]])", 3, false},       // an escaped backslash does
        {R"(["\\\"[[", []])", 2, true},
        {R"({"k[": "]", "v": [[]]})", 3, true},
        {R"({"k[": "]", "v": [[]]})", 2, false},
        {"[]]]]][[", 1, false},                // not JSON; the parse refuses it anyway
        {std::string("[]\0[[[", 6), 1, true},   // the reader ends the text at a NUL
        {std::string("[\"\0[[\"]", 7), 1, true},    // but not inside a string
    };
    for (const Case& c : cases) {
        EXPECT_EQ(json_nesting_within(c.text, c.bound), c.within) << c.text << " within " << c.bound;
    }
}

TEST(ParseJsonWithinDepth, RefusesTooDeepAndNotJsonAndKeepsTheRest) {
    const auto nested = [](int levels, char open, char close) {
        return std::string(static_cast<std::size_t>(levels), open) + std::string(static_cast<std::size_t>(levels), close);
    };
    EXPECT_FALSE(parse_json_within_depth(nested(MAX_JSON_DEPTH, '[', ']')).is_discarded());
    EXPECT_TRUE(parse_json_within_depth(nested(MAX_JSON_DEPTH + 1, '[', ']')).is_discarded());
    EXPECT_TRUE(parse_json_within_depth(nested(1'000'000, '[', ']')).is_discarded());
    EXPECT_TRUE(parse_json_within_depth("[1,]").is_discarded());
    EXPECT_TRUE(parse_json_within_depth("{} x").is_discarded());
    EXPECT_EQ(parse_json_within_depth(R"({"b":[{},{}],"a":"[["})").dump(), R"({"b":[{},{}],"a":"[["})");
    std::string many = "[";
    for (int i = 0; i < 100'000; ++i) many += "{},";
    many += "{}]";
    EXPECT_EQ(parse_json_within_depth(many).size(), 100'001u);
}

}
}
