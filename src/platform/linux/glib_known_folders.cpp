#include "glib_known_folders.h"

#include <glib.h>

namespace tessaro {

std::optional<std::filesystem::path> GlibKnownFolders::application_data() {
    const char* dir = g_get_user_data_dir();
    // GLib returns a relative XDG value as it stands; a relative data folder
    // would move with the working folder, so it counts as unresolved.
    if (dir == nullptr || *dir == '\0' || !g_path_is_absolute(dir)) return std::nullopt;
    return std::filesystem::path(dir);
}

std::optional<std::filesystem::path> GlibKnownFolders::documents() {
    // The folder can be redirected while we run; look again every time.
    g_reload_user_special_dirs_cache();
    const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOCUMENTS);
    if (dir == nullptr || *dir == '\0' || !g_path_is_absolute(dir)) return std::nullopt;
    return std::filesystem::path(dir);
}

}
