#include "test_support.h"
#include "user_folder.h"

#include <gtest/gtest.h>
#include <cstdint>
#include <map>
#include <utility>

namespace tessaro {
namespace {

using namespace test;

// Modification times of every file under a folder, to prove nothing was written.
// Modification time and size: some file systems keep whole seconds only, so
// a rewrite within the same second shows in the size alone.
std::map<std::string, std::pair<fs::file_time_type, std::uintmax_t>> stamps(const fs::path& root) {
    std::map<std::string, std::pair<fs::file_time_type, std::uintmax_t>> out;
    if (!fs::exists(root)) return out;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        out[entry.path().string()] = {entry.last_write_time(), entry.is_regular_file() ? entry.file_size() : 0};
    }
    return out;
}

class UserFolderTest : public ::testing::Test {
protected:
    TestApp t;
    fs::path plugin() const { return t.documents() / "Tessaro" / "Figma plugin"; }
    fs::path extension() const { return t.documents() / "Tessaro" / "Chrome extension"; }
    void SetUp() override {
        write_file(t.resources() / "plugin" / "manifest.json", "{\"name\":\"p\"}");
        write_file(t.resources() / "plugin" / "code.js", "// plugin");
        write_file(t.resources() / "plugin" / "nested" / "deep.txt", "deep");
        write_file(t.resources() / "extension" / "manifest.json", "{\"name\":\"e\"}");
        t.create_state();
    }
};

TEST_F(UserFolderTest, FirstStartInstallsEverything) {
    fs::create_directories(t.data_dir() / "plugin");  // an old copy from an earlier version
    write_file(t.data_dir() / "extension", "old");
    install_user_folder(t.app());
    EXPECT_EQ(read_file(plugin() / "manifest.json"), "{\"name\":\"p\"}");
    EXPECT_EQ(read_file(plugin() / "nested" / "deep.txt"), "deep");
    EXPECT_EQ(read_file(extension() / "manifest.json"), "{\"name\":\"e\"}");
    EXPECT_EQ(read_file(t.documents() / "Tessaro" / "READ ME FIRST.txt"), README_FIRST_TEXT);
    EXPECT_EQ(read_file(plugin() / "READ ME - how to install.txt"), PLUGIN_README_TEXT);
    EXPECT_EQ(read_file(extension() / "READ ME - how to install.txt"), EXTENSION_README_TEXT);
    EXPECT_EQ(read_file(t.data_dir() / "installed-version.txt"), "1.0.0");
    EXPECT_FALSE(fs::exists(t.data_dir() / "plugin"));
    EXPECT_FALSE(fs::exists(t.data_dir() / "extension"));
}

TEST_F(UserFolderTest, ReadMeTextsAreCrLfAsciiWithTheirUnderlines) {
    for (const auto& [text, underline] : {std::pair{README_FIRST_TEXT, 14}, std::pair{PLUGIN_README_TEXT, 22},
                                         std::pair{EXTENSION_README_TEXT, 31}}) {
        EXPECT_TRUE(text.ends_with("\r\n"));
        EXPECT_EQ(text.find("\r\n") + 2, text.find(std::string(static_cast<std::size_t>(underline), '=') + "\r\n"));
        for (std::size_t i = 0; i < text.size(); ++i) {
            ASSERT_LT(static_cast<unsigned char>(text[i]), 0x80);
            if (text[i] == '\n') {
                ASSERT_EQ(text[i - 1], '\r');
            }
        }
    }
    EXPECT_EQ(README_FIRST_TEXT.size(), 605u);
    EXPECT_EQ(PLUGIN_README_TEXT.size(), 473u);
    EXPECT_EQ(EXTENSION_README_TEXT.size(), 496u);
}

TEST_F(UserFolderTest, SameVersionWritesNothing) {
    install_user_folder(t.app());
    const auto before_docs = stamps(t.documents());
    const auto before_data = stamps(t.data_dir());
    write_file(t.documents() / "Tessaro" / "READ ME FIRST.txt", "edited by the user");
    const auto edited = stamps(t.documents());
    install_user_folder(t.app());
    EXPECT_EQ(stamps(t.documents()), edited);
    EXPECT_EQ(stamps(t.data_dir()), before_data);
    EXPECT_EQ(read_file(t.documents() / "Tessaro" / "READ ME FIRST.txt"), "edited by the user");
    EXPECT_NE(before_docs, edited);
}

TEST_F(UserFolderTest, AMissingManifestOrADifferentVersionReinstalls) {
    const std::string changes[] = {"delete extension manifest", "version with line end", "new version"};
    for (const auto& change : changes) {
        install_user_folder(t.app());
        write_file(plugin() / "user-added.txt", "mine");
        write_file(t.documents() / "Tessaro" / "my notes.txt", "keep");
        write_file(t.documents() / "Tessaro" / "READ ME FIRST.txt", "edited");
        if (change == "delete extension manifest") fs::remove(extension() / "manifest.json");
        if (change == "version with line end") write_file(t.data_dir() / "installed-version.txt", "1.0.0\n");
        if (change == "new version") write_file(t.data_dir() / "installed-version.txt", "0.9.0");
        install_user_folder(t.app());
        EXPECT_FALSE(fs::exists(plugin() / "user-added.txt")) << change << ": installed folders are replaced whole";
        EXPECT_TRUE(fs::exists(extension() / "manifest.json")) << change;
        EXPECT_EQ(read_file(t.documents() / "Tessaro" / "my notes.txt"), "keep") << change;
        EXPECT_EQ(read_file(t.documents() / "Tessaro" / "READ ME FIRST.txt"), README_FIRST_TEXT) << change;
        EXPECT_EQ(read_file(t.data_dir() / "installed-version.txt"), "1.0.0") << change;
    }
}

TEST_F(UserFolderTest, AMissingSourceLeavesItsDestinationAlone) {
    install_user_folder(t.app());
    write_file(extension() / "user-added.txt", "mine");
    fs::remove_all(t.resources() / "extension");
    write_file(t.resources() / "plugin" / "code.js", "// new plugin");
    write_file(t.data_dir() / "installed-version.txt", "0.9.0");
    install_user_folder(t.app());
    EXPECT_EQ(read_file(plugin() / "code.js"), "// new plugin");
    EXPECT_EQ(read_file(extension() / "user-added.txt"), "mine");
    EXPECT_EQ(read_file(t.data_dir() / "installed-version.txt"), "1.0.0");
}

TEST_F(UserFolderTest, AFailedCopyIsNotRecordedAsInstalled) {
    // A file where the user folder's base should be makes every copy fail.
    fs::create_directories(t.documents());
    write_file(t.documents() / "Tessaro", "a file, not a folder");
    install_user_folder(t.app());
    EXPECT_FALSE(fs::exists(t.data_dir() / "installed-version.txt"));
    fs::remove(t.documents() / "Tessaro");
    install_user_folder(t.app());
    EXPECT_EQ(read_file(t.data_dir() / "installed-version.txt"), "1.0.0");
    EXPECT_TRUE(fs::exists(plugin() / "manifest.json"));
}

TEST(CopyDirRecursive, CopiesTreesAndReportsTheFirstError) {
    TempDir dir;
    write_file(dir.path() / "src" / "a.txt", "a");
    write_file(dir.path() / "src" / "sub" / "b.txt", "b");
    fs::create_directories(dir.path() / "elsewhere" / "inner");
    write_file(dir.path() / "elsewhere" / "inner" / "secret.txt", "not copied as a tree");
    write_file(dir.path() / "dst" / "a.txt", "old");
    // Where links cannot be made (mingw's library on Windows), that part is left out.
    std::error_code no_links;
    fs::create_directory_symlink(dir.path() / "elsewhere" / "inner", dir.path() / "src" / "link", no_links);
    if (!no_links) {
        const auto copied = copy_dir_recursive(dir.path() / "src", dir.path() / "dst");
        ASSERT_FALSE(copied.has_value()) << "a link to a folder is copied as a file, which fails";
        EXPECT_FALSE(fs::exists(dir.path() / "dst" / "link" / "secret.txt")) << "never followed as a tree";
        fs::remove(dir.path() / "src" / "link");
    }
    ASSERT_TRUE(copy_dir_recursive(dir.path() / "src", dir.path() / "dst").has_value());
    EXPECT_EQ(read_file(dir.path() / "dst" / "sub" / "b.txt"), "b");

    const auto missing = copy_dir_recursive(dir.path() / "missing", dir.path() / "dst2");
    ASSERT_FALSE(missing.has_value());
    EXPECT_NE(missing.error().find("No such file or directory"), std::string::npos) << missing.error();
}

}
}
