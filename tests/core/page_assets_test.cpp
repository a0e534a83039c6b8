#include "page_assets.h"

#include <gtest/gtest.h>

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

}
}
