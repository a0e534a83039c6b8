// The Linux implementations of the known folders and the opener, against the
// real GLib and GIO with a private XDG tree. GLib reads the XDG variables
// once per process, so one environment is set up before any test runs.
#include "linux/gio_opener.h"
#include "linux/glib_known_folders.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <glib.h>
#include <gtest/gtest.h>
#include <sstream>
#include <thread>

namespace tessaro {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path g_root;

void write_file(const fs::path& path, const std::string& contents) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << contents;
}

std::string read_file(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream contents;
    contents << file.rdbuf();
    return contents.str();
}

class XdgEnvironment final : public ::testing::Environment {
public:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "tessaro-platform-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        g_root = pattern;
        ::setenv("HOME", g_root.c_str(), 1);
        ::setenv("XDG_DATA_HOME", (g_root / "data").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (g_root / "config").c_str(), 1);
        // A handler that records the one argument it was started with.
        write_file(g_root / "record.sh", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"" + (g_root / "opened.log").string() +
                                             "\"\n");
        fs::permissions(g_root / "record.sh", fs::perms::owner_all);
        write_file(g_root / "data" / "applications" / "recorder.desktop",
                   "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" + (g_root / "record.sh").string() +
                       " %u\nMimeType=inode/directory;text/plain;x-scheme-handler/https;\nNoDisplay=true\n");
        write_file(g_root / "config" / "mimeapps.list",
                   "[Default Applications]\ninode/directory=recorder.desktop\ntext/plain=recorder.desktop\n"
                   "x-scheme-handler/https=recorder.desktop\n");
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(g_root, ec);
    }
};

const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new XdgEnvironment);

// Waits for the recorder to have been started `count` times.
std::vector<std::string> wait_for_opened(std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    std::vector<std::string> lines;
    while (std::chrono::steady_clock::now() < deadline) {
        lines.clear();
        std::istringstream log(read_file(g_root / "opened.log"));
        for (std::string line; std::getline(log, line);) lines.push_back(line);
        if (lines.size() >= count) break;
        std::this_thread::sleep_for(20ms);
    }
    return lines;
}

// GIO hands a local file to a %u handler as a file URI or, when it can, as the
// plain path; either way it must name exactly the path we opened.
std::string received_path(const std::string& argument) {
    if (!argument.starts_with("file://")) return argument;
    gchar* path = g_filename_from_uri(argument.c_str(), nullptr, nullptr);
    std::string out = path != nullptr ? path : "";
    g_free(path);
    return out;
}

TEST(GlibKnownFolders, FollowTheUsersXdgSettings) {
    GlibKnownFolders folders;
    EXPECT_EQ(folders.application_data(), g_root / "data");

    // No user-dirs.dirs: no Documents folder, so the caller falls back.
    EXPECT_EQ(folders.documents(), std::nullopt);

    write_file(g_root / "config" / "user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n");
    EXPECT_EQ(folders.documents(), g_root / "Dokumente");

    // A redirection while the program runs is followed at the next look.
    write_file(g_root / "config" / "user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"" + (g_root / "Elsewhere").string() + "\"\n");
    EXPECT_EQ(folders.documents(), g_root / "Elsewhere");
    fs::remove(g_root / "config" / "user-dirs.dirs");
}

TEST(GioOpener, HandsExactPathsAndAddressesToTheDefaultHandlers) {
    GioOpener opener;
    // Characters that a hand-built URI or a shell command line would get wrong.
    const fs::path folder = g_root / "odd folder #1 %20 \xC3\xA9 $(touch pwned) ;'\"";
    const fs::path file = folder / "notes & more.txt";
    write_file(file, "text");

    // Each handler runs as a process of its own, so each open is waited for
    // before the next: their records could otherwise land in any order.
    ASSERT_TRUE(opener.open_path(folder).has_value());
    ASSERT_EQ(wait_for_opened(1).size(), 1u);
    // Folders only: a file's default handler could be a program that runs it.
    const auto refused = opener.open_path(file);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "not a folder: " + file.string());
    ASSERT_TRUE(opener.open_url("https://vormant.com/tessaro/docs?a=1&b=%20#top").has_value());

    const auto opened = wait_for_opened(2);
    ASSERT_EQ(opened.size(), 2u);
    EXPECT_EQ(received_path(opened[0]), folder.string());
    EXPECT_EQ(opened[1], "https://vormant.com/tessaro/docs?a=1&b=%20#top");
    EXPECT_FALSE(fs::exists(g_root / "pwned")) << "nothing was run through a shell";
}

TEST(GioOpener, ReportsWhenNoHandlerCanOpenIt) {
    GioOpener opener;
    const auto refused = opener.open_url("tessaro-nothing-handles-this://x");
    ASSERT_FALSE(refused.has_value());
    EXPECT_FALSE(refused.error().empty());
}

}
}
