// Reading JSON from outside (/health answers, settings.json): 8 MiB of empty
// objects in an array and 8 MiB of nested arrays, parsed or refused, the way
// the core reads them now beside the way it read them before (a depth-limiting
// callback on the library's callback reader, kept here as the baseline). A
// /health body goes through parse_health_body (the 1 MiB bound, then the
// reader); the reader alone is shown too. Prints figures; asserts nothing.
#include "json.h"
#include "settings.h"
#include "supervisor.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace tessaro;
using Clock = std::chrono::steady_clock;

// The former reader. Its callback reader rescans the parent of every finished
// array or object for discarded members, so an array of n objects costs n².
Json parse_with_depth_callback(std::string_view text) {
    bool too_deep = false;
    const Json::parser_callback_t limit_depth = [&](int depth, Json::parse_event_t event, Json&) {
        using Event = Json::parse_event_t;
        if ((event == Event::object_start || event == Event::array_start) && depth >= MAX_JSON_DEPTH) {
            too_deep = true;
        }
        return !too_deep;
    };
    Json value = Json::parse(text.begin(), text.end(), limit_depth, false);
    if (too_deep) return Json(Json::value_t::discarded);
    return value;
}

std::string array_of_empty_objects(std::size_t bytes) {
    std::string s = "[";
    while (s.size() + 3 < bytes) s += "{},";
    s += "{}]";
    return s;
}

std::string nested_arrays(std::size_t bytes) {
    return std::string(bytes / 2, '[') + std::string(bytes / 2, ']');
}

// Median of a few runs, in milliseconds; `outcome` gets what the last run gave.
double time_ms(const std::function<std::string()>& run, std::string& outcome, int rounds) {
    std::vector<double> times;
    for (int i = 0; i < rounds; ++i) {
        const auto t0 = Clock::now();
        outcome = run();
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

std::string describe(const Json& value) {
    if (value.is_discarded()) return "refused";
    return "parsed, " + std::to_string(value.size()) + " members";
}

}

int main() {
    constexpr std::size_t MiB = 1024 * 1024;
    std::printf("Array of n empty objects               before        after\n");
    double before_80k = 0;  // grows as n²: the larger bodies' figure is estimated from it
    for (const std::size_t n : {10'000u, 20'000u, 40'000u, 80'000u}) {
        const std::string text = array_of_empty_objects(3 * n + 1);
        std::string before_outcome, after_outcome;
        const double before = time_ms([&] { return describe(parse_with_depth_callback(text)); }, before_outcome, 1);
        const double after = time_ms([&] { return describe(parse_json_within_depth(text)); }, after_outcome, 5);
        std::printf("  n = %-6zu (%4zu KiB)              %8.1f ms  %8.2f ms\n", n, text.size() / 1024, before, after);
        before_80k = before;
    }

    std::printf("\nA /health body                          before        after\n");
    struct Body {
        const char* name;
        std::string text;
        bool run_before;  // the former reader on 8 MiB of objects would take hours
    };
    const Body bodies[] = {
        {"8 MiB of [{},...] (2.8 M objects)", array_of_empty_objects(8 * MiB), false},
        {"8 MiB of [[[...]]] (4 M levels)", nested_arrays(8 * MiB), true},
        {"1 MiB of [{},...] (the largest kept)", array_of_empty_objects(MiB), false},
    };
    const auto print_row = [&](const Body& body, double before, double after, const std::string& outcome) {
        if (body.run_before) {
            std::printf("  %-36s %8.1f ms  %8.2f ms   (%s)\n", body.name, before, after, outcome.c_str());
        } else {
            const double objects = static_cast<double>(body.text.size()) / 3;
            const double estimate_s = before_80k / 1000 * (objects / 80'000) * (objects / 80'000);
            std::printf("  %-36s ~%6.0f s *  %8.2f ms   (%s)\n", body.name, estimate_s, after, outcome.c_str());
        }
    };
    // Each body read the former way (where that ends) and by `read_now`.
    const auto rows = [&](const std::function<std::string(std::string_view)>& read_now) {
        for (const Body& body : bodies) {
            std::string outcome;
            double before = 0;
            if (body.run_before) {
                before = time_ms([&] { return describe(parse_with_depth_callback(body.text)); }, outcome, 3);
            }
            const double after = time_ms([&] { return read_now(body.text); }, outcome, 5);
            print_row(body, before, after, outcome);
        }
    };
    rows([](std::string_view text) {
        const Json report = parse_health_body(text);
        return report.is_null() ? std::string("refused: null") : describe(report);
    });
    std::printf("\nThe reader alone (parse_json_within_depth)\n");
    rows([](std::string_view text) { return describe(parse_json_within_depth(text)); });
    std::printf("  * not run: estimated from n = 80000 as n²\n");

    std::printf("\nsettings.json of 8 MiB                             after\n");
    const std::pair<const char*, std::string> files[] = {
        {"{\"x\": [{},{},...]}", "{\"x\": " + array_of_empty_objects(8 * MiB - 7) + "}"},
        {"{\"x\": [[[...]]]}", "{\"x\": " + nested_arrays(8 * MiB - 7) + "}"},
    };
    for (const auto& [name, text] : files) {
        std::string outcome;
        const double after = time_ms(
            [&] {
                const auto read = parse_settings_text(text);
                return std::string(read ? "read" : "refused: " + read.error());
            },
            outcome, 5);
        std::printf("  %-36s %23.1f ms   (%s)\n", name, after, outcome.c_str());
    }
    return 0;
}
