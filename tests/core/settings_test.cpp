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

// A browser path holding a control character (a NUL would end the variable
// early in a Windows environment block and could add others after it) is
// refused by a save with a clear error and ignored when found in the file;
// the rest of the file still applies.
TEST(SettingsBrowserPath, AControlCharacterIsRefusedOnSaveAndIgnoredInTheFile) {
    // As written in JSON: the escapes reach the path as control characters.
    const std::string paths[] = {
        R"(/opt/chrome\u0000KVX_PORT=1)", R"(/opt/chrome\n)", R"(C:\\Chrome\tchrome.exe)", R"(/opt/\u001b[31mchrome)",
        R"(/opt/chrome\u007f)", R"(/opt/chrome\u0085)",
    };
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        const auto from_file = parse_settings_text(R"({"browserPath": ")" + path + R"(", "autostartServer": false})");
        ASSERT_TRUE(from_file.has_value()) << from_file.error();
        EXPECT_EQ(*from_file, (Settings{std::nullopt, false}));
        const auto saved = settings_from_json(Json::parse(R"({"browserPath": ")" + path + R"("})"));
        ASSERT_FALSE(saved.has_value());
        EXPECT_EQ(saved.error(), "browserPath must not contain control characters");
    }
    // Other characters outside ASCII are paths like any other.
    const std::string kept = R"({"browserPath": "C:\\Caf\u00e9 \u00a0\u202e"})";
    const std::string kept_path = "C:\\Caf\xC3\xA9 \xC2\xA0\xE2\x80\xAE";
    EXPECT_EQ(parse_settings_text(kept), (Settings{kept_path, true}));
    EXPECT_EQ(settings_from_json(Json::parse(kept)), (Settings{kept_path, true}));
}

// The file is read in linear time and nesting within the bound: a deep or
// long file gives the defaults or its values, never a stall or a crash.
TEST(ParseSettingsText, DeepOrLongFilesAreReadOrRefusedWhole) {
    const std::string deep = R"({"x": )" + std::string(100'000, '[') + std::string(100'000, ']') + "}";
    EXPECT_FALSE(parse_settings_text(deep).has_value());
    std::string objects = "[";
    for (int i = 0; i < 100'000; ++i) objects += "{},";
    objects += "{}]";
    EXPECT_EQ(parse_settings_text(R"({"autostartServer": false, "x": )" + objects +
                                  R"(, "other": {"autostartServer": 1, "autostartServer": 2}})"),
              (Settings{std::nullopt, false}));
    EXPECT_FALSE(parse_settings_text(R"({"autostartServer": true, "x": )" + objects + R"(, "autostartServer": true})")
                     .has_value());
}

TEST(SettingsFileText, IsTheExactFourLineForm) {
    EXPECT_EQ(settings_file_text({}), "{\n  \"browserPath\": null,\n  \"autostartServer\": true\n}");
    EXPECT_EQ(settings_file_text({}).size(), 52u);
    EXPECT_EQ(settings_file_text({std::nullopt, false}).size(), 53u);
    EXPECT_EQ(settings_file_text({"C:\\a \"b\"\n\xC3\xA9", true}),
              "{\n  \"browserPath\": \"C:\\\\a \\\"b\\\"\\n\xC3\xA9\",\n  \"autostartServer\": true\n}");
    // What is written reads back as the same record; a path with a control
    // character, which a save refuses, reads back as none.
    const Settings odd{" /sp\"ace\\d \xE2\x80\x94 ", false};
    EXPECT_EQ(*parse_settings_text(settings_file_text(odd)), odd);
    EXPECT_EQ(*parse_settings_text(settings_file_text({"\t/tab\x01ctl", false})), (Settings{std::nullopt, false}));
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
