#include "settings.h"
#include "test_support.h"

#include <gtest/gtest.h>

namespace tessaro {
namespace {

using test::Access;
using test::permissions_enforced;
using test::read_file;
using test::TempDir;
using test::write_file;

TEST(ParseSettingsText, ReadsValidFiles) {
    struct Case {
        std::string text;
        Settings expected;
    };
    const Case cases[] = {
        {R"({"autostartServer": false})", {std::nullopt, false}},
        {R"({"browserPath": "/opt/chrome", "theme": {"nested": [1, 2]}})", {"/opt/chrome", true}},
        {R"({"browserPath": null, "autostartServer": true})", {std::nullopt, true}},
        {" \t\r\n{}\n\n", {std::nullopt, true}},
        {R"({"browserPath": "  spaced  "})", {"  spaced  ", true}},
        {R"({"browserPath": "C:\\Program Files\\x \"q\" \u00e9"})", {"C:\\Program Files\\x \"q\" \xC3\xA9", true}},
        // Keys of nested objects may repeat; only the record's own keys may not.
        {R"({"other": {"a": 1, "a": 2}, "autostartServer": false})", {std::nullopt, false}},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_settings_text(c.text);
        ASSERT_TRUE(parsed.has_value()) << c.text << ": " << parsed.error();
        EXPECT_EQ(*parsed, c.expected) << c.text;
    }
}

TEST(ParseSettingsText, RejectsDamagedFilesWhole) {
    const std::string cases[] = {
        R"({"autostartServer": "false"})",
        R"({"autostartServer": null})",
        R"({"browserPath": 12})",
        R"({"browserPath": "/a", "browserPath": "/b"})",
        R"({"autostartServer": true, "autostartServer": true})",
        R"({"autostartServer": false} x)",
        R"({"autostartServer": false}{})",
        R"([])",
        R"("text")",
        "",
        "{\"browserPath\": \"\xFF\"}",
        "\xEF\xBB\xBF{}",
        R"({"browserPath": "/a",})",
    };
    for (const auto& text : cases) EXPECT_FALSE(parse_settings_text(text).has_value()) << text;
}

TEST(SettingsFromJson, NamesTheBadMember) {
    EXPECT_EQ(*settings_from_json(Json::parse(R"({"browserPath":"/x"})")), (Settings{"/x", true}));
    EXPECT_EQ(settings_from_json(Json::parse(R"({"autostartServer":"true"})")).error(),
              "autostartServer must be true or false");
    EXPECT_EQ(settings_from_json(Json::parse(R"({"browserPath":false})")).error(), "browserPath must be a string or null");
    EXPECT_FALSE(settings_from_json(Json::parse("[]")).has_value());
}

TEST(SettingsFileText, IsTheExactFourLineForm) {
    EXPECT_EQ(settings_file_text({}), "{\n  \"browserPath\": null,\n  \"autostartServer\": true\n}");
    EXPECT_EQ(settings_file_text({}).size(), 52u);
    EXPECT_EQ(settings_file_text({std::nullopt, false}).size(), 53u);
    EXPECT_EQ(settings_file_text({"C:\\a \"b\"\n\xC3\xA9", true}),
              "{\n  \"browserPath\": \"C:\\\\a \\\"b\\\"\\n\xC3\xA9\",\n  \"autostartServer\": true\n}");
    // What is written reads back as the same record.
    const Settings odd{"\t/tab\x01ctl \xE2\x80\x94", false};
    EXPECT_EQ(*parse_settings_text(settings_file_text(odd)), odd);
}

TEST(LoadSettings, GivesDefaultsForEveryProblem) {
    TempDir dir;
    EXPECT_EQ(load_settings(dir.path()), Settings{});  // missing

    write_file(dir.path() / "settings.json", "{ corrupt");
    EXPECT_EQ(load_settings(dir.path()), Settings{});
    EXPECT_EQ(read_file(dir.path() / "settings.json"), "{ corrupt") << "a damaged file stays untouched";

    std::filesystem::remove(dir.path() / "settings.json");
    std::filesystem::create_directory(dir.path() / "settings.json");
    EXPECT_EQ(load_settings(dir.path()), Settings{});  // a folder in its place

    TempDir other;
    write_file(other.path() / "settings.json", R"({"autostartServer": false})");
    std::filesystem::permissions(other.path() / "settings.json", std::filesystem::perms::none);
    if (permissions_enforced(other.path() / "settings.json", Access::Read)) {
        EXPECT_EQ(load_settings(other.path()), Settings{});  // unreadable
    }
    std::filesystem::permissions(other.path() / "settings.json", std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_EQ(load_settings(other.path()), (Settings{std::nullopt, false}));
}

TEST(WriteSettingsFile, ReplacesTheFileAtomicallyAndCreatesTheFolder) {
    TempDir dir;
    const auto folder = dir.path() / "a" / "b";
    ASSERT_TRUE(write_settings_file(folder, {"/usr/bin/chromium", false}).has_value());
    EXPECT_EQ(read_file(folder / "settings.json"), settings_file_text({"/usr/bin/chromium", false}));
    ASSERT_TRUE(write_settings_file(folder, {}).has_value());
    EXPECT_EQ(read_file(folder / "settings.json").size(), 52u);
    // Nothing but the file itself is left behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator()), 1);
}

TEST(WriteSettingsFile, FailureLeavesTheOldFileWhole) {
    TempDir dir;
    write_file(dir.path() / "settings.json", R"({"autostartServer": false})");
    std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    const bool enforced = permissions_enforced(dir.path(), Access::Write);
    const auto written = write_settings_file(dir.path(), {"/x", true});
    std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_all);
    if (!enforced) GTEST_SKIP() << "this user can write into read-only folders";
    EXPECT_FALSE(written.has_value());
    EXPECT_EQ(read_file(dir.path() / "settings.json"), R"({"autostartServer": false})");
}

TEST(WriteSettingsFile, AFolderInThePlaceOfTheFileIsAnError) {
    TempDir dir;
    std::filesystem::create_directory(dir.path() / "settings.json");
    EXPECT_FALSE(write_settings_file(dir.path(), {}).has_value());
    EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "settings.json"));
}

}
}
