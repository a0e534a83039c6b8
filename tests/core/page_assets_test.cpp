#include "page_assets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace tessaro {
namespace {

TEST(PageAssets, PathsNameAPageFileOnlyInsideThePageFolder) {
    struct Case {
        std::string_view path;
        std::optional<std::string> key;
    };
    const Case cases[] = {
        {"", "/index.html"},
        {"/", "/index.html"},
        {"/app.js", "/app.js"},
        {"/styles.css", "/styles.css"},
        {"/../secret", std::nullopt},
        {"/ui/../../x", std::nullopt},
        {"/..", std::nullopt},
        {"/a\\b", std::nullopt},
        {"app.js", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(page_asset_key(c.path), c.key) << c.path;
    EXPECT_EQ(asset_not_found("/nope.js"), "asset not found: /nope.js");
}

TEST(PageAssets, ContentTypesFollowTheExtensionAndTheRestIsOpaque) {
    EXPECT_EQ(page_content_type("/index.html"), "text/html; charset=utf-8");
    EXPECT_EQ(page_content_type("/styles.css"), "text/css; charset=utf-8");
    EXPECT_EQ(page_content_type("/app.js"), "text/javascript; charset=utf-8");
    // Never guessed as something a browser would run or render.
    EXPECT_EQ(page_content_type("/app.js.txt"), "application/octet-stream");
    EXPECT_EQ(page_content_type("/noext"), "application/octet-stream");
}

TEST(PageAssets, FontStacksKeepOnlyFamiliesThisMachineHasAndEveryGenericFamily) {
    // Installed here: "DejaVu Sans" and "Noto Sans Mono" only.
    std::vector<std::string> asked;
    const FontFamilyTest available = [&](std::string_view family) {
        asked.emplace_back(family);
        return family == "DejaVu Sans" || family == "Noto Sans Mono";
    };
    struct Case {
        std::string_view css;
        std::string_view expected;
    };
    const Case cases[] = {
        // The page's own stacks.
        {":root {\n  --font-ui: -apple-system, BlinkMacSystemFont, 'Segoe UI', Roboto, sans-serif;\n"
         "  --font-mono: 'SF Mono', Monaco, Consolas, monospace;\n}",
         ":root {\n  --font-ui: sans-serif;\n  --font-mono: monospace;\n}"},
        // Installed families stay where they were; quotes and unquoted words
        // name the same family.
        {":root{--font-ui:Foo,\"DejaVu Sans\",serif}", ":root{--font-ui:\"DejaVu Sans\", serif}"},
        {":root{--font-x: Noto   Sans\tMono , Nope, MONOSPACE;}", ":root{--font-x: Noto   Sans\tMono, MONOSPACE;}"},
        // Engine keywords and every generic family stay.
        {"a{--font-k: -webkit-system-font, system-ui, ui-monospace, cursive, fantasy, emoji}",
         "a{--font-k: -webkit-system-font, system-ui, ui-monospace, cursive, fantasy, emoji}"},
        // Not a list the narrowing understands, or nothing would be left: as written.
        {"a{--font-v: var(--font-ui)}", "a{--font-v: var(--font-ui)}"},
        {"a{--font-c: Nope /* a comment */, sans-serif}", "a{--font-c: Nope /* a comment */, sans-serif}"},
        {"a{--font-q: 'Nope, sans-serif}", "a{--font-q: 'Nope, sans-serif}"},
        {"a{--font-e: Nope, Other}", "a{--font-e: Nope, Other}"},
        {"a{--font-s: Nope,, serif}", "a{--font-s: Nope,, serif}"},
        // Only `--font-…` declarations: uses of them and other properties stay.
        {"b{font-family: var(--font-ui); --other: Nope, serif; --fontish: Nope, serif}",
         "b{font-family: var(--font-ui); --other: Nope, serif; --fontish: Nope, serif}"},
        {"b{x: '--font-a: Nope, serif'}", "b{x: '--font-a: Nope, serif'}"},
        // An unfinished declaration at the end is left alone.
        {"c{--font-u: Nope, serif", "c{--font-u: Nope, serif"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(narrow_font_stacks(c.css, available), c.expected) << c.css;
    // Each named family is asked for as the engine would name it.
    EXPECT_NE(std::ranges::find(asked, "Segoe UI"), asked.end());
    EXPECT_NE(std::ranges::find(asked, "Noto Sans Mono"), asked.end());
    EXPECT_EQ(std::ranges::find(asked, "sans-serif"), asked.end());
}

}
}
