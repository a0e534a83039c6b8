#include "test_support.h"
#include "user_folder.h"

#include <gtest/gtest.h>
#include <functional>
#include <map>

namespace tessaro {
namespace {

using namespace test;

// Everything under a folder, as relative path and contents ("<dir>" for a
// folder), without following links: what a planted link points at must come
// through an installation exactly as it was.
std::map<std::string, std::string> tree_of(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const std::string name = fs::relative(entry.path(), root).string();
        out[name] = entry.is_directory() ? "<dir>" : read_file(entry.path());
    }
    return out;
}

bool plant_link(const fs::path& target, const fs::path& link) {
    std::error_code ec;
    fs::create_directories(link.parent_path(), ec);
    if (fs::is_directory(target)) {
        fs::create_directory_symlink(target, link, ec);
    } else {
        fs::create_symlink(target, link, ec);
    }
    return !ec;
}

bool is_real_file(const fs::path& path) {
    return fs::is_regular_file(fs::symlink_status(path));
}

bool is_real_folder(const fs::path& path) {
    return fs::is_directory(fs::symlink_status(path));
}

// A link planted where the installation writes a file or a folder of ours,
// pointing at a file or a folder outside: the link's target is neither
// written nor removed, and our own file or folder takes the link's place.
TEST(UserFolderLinks, ALinkWhereOurFileOrFolderGoesIsReplacedAndItsTargetLeftAlone) {
    struct Places {
        fs::path docs;         // Documents/Tessaro
        fs::path plugin;       // its "Figma plugin"
        fs::path extension;    // its "Chrome extension"
        fs::path data;         // the data folder
        fs::path victim_file;  // outside, a file
        fs::path victim_dir;   // outside, a folder
    };
    struct Case {
        const char* name;
        // Plants the link; may remove a source. Returns the link's path.
        std::function<fs::path(TestApp&, const Places&)> plant;
        // What must hold afterwards at the link's place.
        std::function<void(const fs::path& link)> check;
    };
    const auto real_file_with = [](std::string_view text) {
        return [text = std::string(text)](const fs::path& link) {
            EXPECT_TRUE(is_real_file(link));
            EXPECT_EQ(read_file(link), text);
        };
    };
    const auto real_folder_with_manifest = [](const fs::path& link) {
        EXPECT_TRUE(is_real_folder(link));
        EXPECT_TRUE(is_real_file(link / "manifest.json"));
    };
    const auto gone = [](const fs::path& link) { EXPECT_FALSE(fs::exists(fs::symlink_status(link))); };
    // A destination whose source is missing is left as it is: nothing goes
    // through it.
    const auto left_alone = [](const fs::path& link) { EXPECT_TRUE(fs::is_symlink(fs::symlink_status(link))); };

    const std::vector<Case> cases = {
        {"READ ME FIRST.txt to a file",
         [](TestApp&, const Places& p) { return p.docs / "READ ME FIRST.txt"; }, real_file_with(README_FIRST_TEXT)},
        {"READ ME FIRST.txt to a folder",
         [](TestApp&, const Places& p) { return p.docs / "READ ME FIRST.txt"; }, real_file_with(README_FIRST_TEXT)},
        {"the extension's read-me to a file, its source missing",
         [](TestApp& t, const Places& p) {
             fs::remove_all(t.resources() / "extension");
             fs::create_directories(p.extension);
             return p.extension / "READ ME - how to install.txt";
         },
         real_file_with(EXTENSION_README_TEXT)},
        {"the plugin folder to a folder", [](TestApp&, const Places& p) { return p.plugin; },
         real_folder_with_manifest},
        {"the extension folder to a folder, its source missing",
         [](TestApp& t, const Places& p) {
             fs::remove_all(t.resources() / "extension");
             return p.extension;
         },
         left_alone},
        {"Documents/Tessaro to a folder", [](TestApp&, const Places& p) { return p.docs; },
         [](const fs::path& link) {
             EXPECT_TRUE(is_real_folder(link));
             EXPECT_EQ(read_file(link / "READ ME FIRST.txt"), README_FIRST_TEXT);
             EXPECT_TRUE(is_real_file(link / "Figma plugin" / "manifest.json"));
         }},
        {"the version file to a file", [](TestApp&, const Places& p) { return p.data / "installed-version.txt"; },
         real_file_with("1.0.0")},
        {"the data folder's old plugin copy to a folder", [](TestApp&, const Places& p) { return p.data / "plugin"; },
         gone},
    };
    // Each case's link points at the file or the folder, as its name says.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestApp t;
        write_file(t.resources() / "plugin" / "manifest.json", "{\"name\":\"p\"}");
        write_file(t.resources() / "plugin" / "nested" / "deep.txt", "deep");
        write_file(t.resources() / "extension" / "manifest.json", "{\"name\":\"e\"}");
        t.create_state();
        const fs::path outside = t.root() / "outside";
        Places places{t.documents() / "Tessaro", t.documents() / "Tessaro" / "Figma plugin",
                      t.documents() / "Tessaro" / "Chrome extension", t.data_dir(), outside / "victim.txt",
                      outside / "victim folder"};
        write_file(places.victim_file, "precious");
        // Named like what the installation writes into the folder it is given.
        write_file(places.victim_dir / "keep.txt", "precious");
        write_file(places.victim_dir / "READ ME FIRST.txt", "precious");
        write_file(places.victim_dir / "READ ME - how to install.txt", "precious");
        write_file(places.victim_dir / "Figma plugin" / "keep.txt", "precious");
        write_file(places.victim_dir / "manifest.json", "precious");
        const auto before = tree_of(outside);

        const fs::path link = c.plant(t, places);
        const bool to_folder = std::string_view(c.name).find("to a folder") != std::string_view::npos;
        ASSERT_TRUE(plant_link(to_folder ? places.victim_dir : places.victim_file, link));

        install_user_folder(t.app());
        EXPECT_EQ(tree_of(outside), before) << "the link's target was written or removed";
        c.check(link);
    }
}

TEST(UserFolderLinks, CopyingIntoADestinationWithLinksNeverWritesThroughThem) {
    struct Case {
        const char* name;
        const char* link;  // relative to the destination; "" is the destination itself
        bool to_folder;
    };
    const Case cases[] = {
        {"the destination to a folder", "", true},
        {"a file of the copy to a file", "manifest.json", false},
        {"a file of the copy to a folder", "manifest.json", true},
        {"a sub-folder of the copy to a folder", "nested", true},
        {"a sub-folder of the copy to a file", "nested", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path source = dir.path() / "source";
        write_file(source / "manifest.json", "{\"name\":\"p\"}");
        write_file(source / "nested" / "deep.txt", "deep");
        const fs::path outside = dir.path() / "outside";
        write_file(outside / "victim.txt", "precious");
        write_file(outside / "victim folder" / "deep.txt", "precious");
        write_file(outside / "victim folder" / "manifest.json", "precious");
        const auto before = tree_of(outside);

        const fs::path destination = dir.path() / "destination";
        fs::create_directories(destination);
        const fs::path link = std::string_view(c.link).empty() ? destination : destination / c.link;
        if (link == destination) fs::remove(destination);
        ASSERT_TRUE(plant_link(c.to_folder ? outside / "victim folder" : outside / "victim.txt", link));

        const auto copied = copy_dir_recursive(source, destination);
        ASSERT_TRUE(copied.has_value()) << copied.error();
        EXPECT_EQ(tree_of(outside), before) << "the link's target was written or removed";
        EXPECT_TRUE(is_real_folder(destination));
        EXPECT_TRUE(is_real_file(destination / "manifest.json"));
        EXPECT_EQ(read_file(destination / "manifest.json"), "{\"name\":\"p\"}");
        EXPECT_TRUE(is_real_folder(destination / "nested"));
        EXPECT_EQ(read_file(destination / "nested" / "deep.txt"), "deep");
    }
}

}
}
