// The Exec line of the tessaro:// registration must bring back exactly the
// program's path when GLib reads the desktop entry and splits the command, for
// every character a folder name may hold.
#include "xdg_url_scheme_registrar.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// What GIO does with an entry: unescape the string value, split it as a shell
// would, then expand %u (here: drop it) and %% to %.
std::vector<std::string> launch_argv(const std::string& exec) {
    GKeyFile* file = g_key_file_new();
    const std::string entry = "[Desktop Entry]\nExec=" + exec + "\n";
    EXPECT_TRUE(g_key_file_load_from_data(file, entry.c_str(), entry.size(), G_KEY_FILE_NONE, nullptr));
    gchar* value = g_key_file_get_string(file, "Desktop Entry", "Exec", nullptr);
    g_key_file_free(file);
    gint argc = 0;
    gchar** argv = nullptr;
    EXPECT_TRUE(g_shell_parse_argv(value, &argc, &argv, nullptr)) << value;
    g_free(value);
    std::vector<std::string> result;
    for (gint i = 0; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "%u") continue;
        for (std::size_t at = 0; (at = arg.find("%%", at)) != std::string::npos; ++at) arg.erase(at, 1);
        result.push_back(arg);
    }
    g_strfreev(argv);
    return result;
}

TEST(DesktopExecLine, RoundTripsAwkwardPaths) {
    const char* paths[] = {
        "/opt/tessaro/bin/tessaro",
        "/home/a b/Tessaro tree/bin/tessaro",
        "/home/q\"uote/bin/tessaro",
        "/home/$HOME/`id`/bin/tessaro",
        "/home/back\\slash/bin/tessaro",
        "/home/100%/%u/bin/tessaro",
        "/home/it's;&|<>*?/bin/tessaro",
        "/home/\xc3\xa9t\xc3\xa9/bin/tessaro",
    };
    for (const char* path : paths) {
        auto exec = tessaro::desktop_exec_line(path);
        ASSERT_TRUE(exec.has_value()) << path;
        EXPECT_TRUE(exec->ends_with(" %u")) << *exec;
        EXPECT_EQ(launch_argv(*exec), std::vector<std::string>{path}) << *exec;
    }
}

// Launchers that read the Exec line themselves (xdg-open outside GNOME and
// KDE takes its first word as the program) need a path that needs no quotes
// to come unquoted.
TEST(DesktopExecLine, QuotesOnlyWhereTheRulesRequire) {
    const struct {
        const char* path;
        const char* exec;
    } cases[] = {
        {"/usr/bin/tessaro", "/usr/bin/tessaro %u"},
        {"/opt/tessaro-1.0/lib_x/tessaro+beta", "/opt/tessaro-1.0/lib_x/tessaro+beta %u"},
        {"/home/100%/bin/tessaro", "/home/100%%/bin/tessaro %u"},
        {"/home/\xc3\xa9t\xc3\xa9/tessaro", "/home/\xc3\xa9t\xc3\xa9/tessaro %u"},
        {"/home/a=b,c@d:e/tessaro", "/home/a=b,c@d:e/tessaro %u"},
        {"/home/a b/tessaro", "\"/home/a b/tessaro\" %u"},
        {"/home/a\tb/tessaro", "\"/home/a\tb/tessaro\" %u"},
        {"/home/it's/tessaro", "\"/home/it's/tessaro\" %u"},
        {"/home/~user/tessaro", "\"/home/~user/tessaro\" %u"},
        {"/home/a#b/tessaro", "\"/home/a#b/tessaro\" %u"},
        {"/home/(x)/tessaro", "\"/home/(x)/tessaro\" %u"},
        {"/home/a*b?/tessaro", "\"/home/a*b?/tessaro\" %u"},
        {"/home/a<b>|c&d;e/tessaro", "\"/home/a<b>|c&d;e/tessaro\" %u"},
        {"/home/$x/tessaro", "\"/home/\\\\$x/tessaro\" %u"},
    };
    for (const auto& c : cases) {
        auto exec = tessaro::desktop_exec_line(c.path);
        ASSERT_TRUE(exec.has_value()) << c.path;
        EXPECT_EQ(*exec, c.exec);
        EXPECT_EQ(launch_argv(*exec), std::vector<std::string>{c.path}) << *exec;
    }
}

TEST(DesktopExecLine, RefusesWhatAnExecLineCannotCarry) {
    EXPECT_FALSE(tessaro::desktop_exec_line("relative/tessaro").has_value());
    EXPECT_FALSE(tessaro::desktop_exec_line("/home/line\nbreak/tessaro").has_value());
}

}
