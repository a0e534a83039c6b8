#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace tessaro {

class App;
class KnownFolders;

// The stable per-user folder in Documents that holds the installed plugin and
// extension. Resolved anew on every call; the one implementation that both the
// installation and the info report use.
struct UserFolderPaths {
    std::filesystem::path user_root;
    std::filesystem::path plugin_dir;
    std::filesystem::path extension_dir;
    std::filesystem::path manifest_path;
};

// The application-data folder joined with the bundle identifier, or the empty
// path when the system cannot name it.
std::filesystem::path resolve_data_dir(KnownFolders& folders);

// Documents, else the data folder, else the working folder; then "Tessaro".
std::filesystem::path resolve_user_root(KnownFolders& folders);
UserFolderPaths resolve_user_folder(KnownFolders& folders);

inline constexpr std::string_view INSTALLED_VERSION_FILE = "installed-version.txt";
// A larger marker counts as damaged: the folder is installed again.
inline constexpr std::size_t VERSION_FILE_LIMIT = 1024;

extern const std::string_view README_FIRST_TEXT;
extern const std::string_view PLUGIN_README_TEXT;
extern const std::string_view EXTENSION_README_TEXT;

// Copies a folder tree; returns the first file-system error. Symbolic links to
// folders are copied as files (their targets' contents), never followed as trees.
std::expected<void, std::string> copy_dir_recursive(const std::filesystem::path& source,
                                                    const std::filesystem::path& destination);

// Refreshes the user folder when the installed version differs or a manifest
// is missing. Swallows every file-system error.
void install_user_folder(App& app);

}
