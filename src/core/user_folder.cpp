#include "user_folder.h"

#include "app.h"
#include "atomic_file.h"
#include "constants.h"
#include "file_io.h"
#include "supervisor.h"
#include "text.h"

#include <system_error>

namespace tessaro {
namespace {

namespace fs = std::filesystem;

std::string error_text(const std::error_code& ec, const fs::path& path) {
    return ec.message() + " (os error " + std::to_string(ec.value()) + "): " + text::path_to_display(path);
}

bool is_link(const fs::path& path) {
    std::error_code ec;
    return fs::is_symlink(fs::symlink_status(path, ec));
}

// A link planted where a folder of ours goes would make us write into (or
// delete from) whatever it points at: take the link away, never its target.
void remove_link(const fs::path& path) {
    std::error_code ec;
    if (is_link(path)) fs::remove(path, ec);
}

// Our file in our folder. The new file is renamed into place, which replaces
// a link standing there instead of writing through it; a folder that is
// itself a link (or missing) gets nothing.
bool write_own_file(const fs::path& folder, std::string_view name, std::string_view contents) {
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(folder, ec))) return false;
    return write_file_atomically(folder / name, contents).has_value();
}

bool is_up_to_date(const UserFolderPaths& paths, const fs::path& version_file, std::string_view version) {
    if (!metadata_readable(paths.plugin_dir / "manifest.json")) return false;
    if (!metadata_readable(paths.extension_dir / "manifest.json")) return false;
    // Equal to the (valid UTF-8) version text means readable as UTF-8 too.
    // A marker larger than any version text is damaged: install again.
    return read_whole_file(version_file, VERSION_FILE_LIMIT) == version;
}

}

const std::string_view README_FIRST_TEXT =
    "Tessaro\r\n"
    "==============\r\n"
    "\r\n"
    "There are two things to install, once each. Both live in this folder.\r\n"
    "\r\n"
    "1. \"Figma plugin\"     -> import this into Figma\r\n"
    "2. \"Chrome extension\" -> optional, for capturing from your own browser\r\n"
    "\r\n"
    "The rendering server is NOT in this folder. It is part of the Tessaro\r\n"
    "app itself - the one you launch from the Start menu. Keep that\r\n"
    "app open (it can sit in the system tray) while you use the plugin, or\r\n"
    "Figma will say \"Server not running\".\r\n"
    "\r\n"
    "These folders are refreshed automatically when the app updates, so\r\n"
    "don't move or rename them - Figma remembers the path you imported.\r\n";

const std::string_view PLUGIN_README_TEXT =
    "Import this into Figma\r\n"
    "======================\r\n"
    "\r\n"
    "1. Open the Figma DESKTOP app (browser Figma cannot load local plugins).\r\n"
    "2. Menu -> Plugins -> Development -> Import plugin from manifest...\r\n"
    "3. Pick manifest.json in this folder.\r\n"
    "4. Run it any time from Plugins -> Development -> Tessaro,\r\n"
    "while the Tessaro app is running.\r\n"
    "\r\n"
    "You only do this once. Updates land in this same folder.\r\n"
    "\r\n"
    "The other files here (code.js, ui.html) are the plugin itself - leave\r\n"
    "them alone.\r\n";

const std::string_view EXTENSION_README_TEXT =
    "Load this into Chrome (optional)\r\n"
    "===============================\r\n"
    "\r\n"
    "It captures elements from your real browser - logged-in pages, finished\r\n"
    "animations, exact fonts - which is the highest quality import.\r\n"
    "\r\n"
    "1. Chrome -> chrome://extensions\r\n"
    "2. Turn on \"Developer mode\" (top right).\r\n"
    "3. Click \"Load unpacked\" and pick THIS folder.\r\n"
    "4. With the app running, click the extension icon on any page, then\r\n"
    "click the element you want.\r\n"
    "5. In Figma: Tessaro -> URL tab -> Import from Chrome extension.\r\n";

fs::path resolve_data_dir(KnownFolders& folders) {
    const auto base = folders.application_data();
    if (!base) return {};
    return *base / BUNDLE_IDENTIFIER;
}

fs::path resolve_user_root(KnownFolders& folders) {
    if (const auto documents = folders.documents()) return *documents / PRODUCT_NAME;
    if (const auto data = folders.application_data()) return *data / BUNDLE_IDENTIFIER / PRODUCT_NAME;
    return fs::path(PRODUCT_NAME);
}

UserFolderPaths resolve_user_folder(KnownFolders& folders) {
    UserFolderPaths paths;
    paths.user_root = resolve_user_root(folders);
    paths.plugin_dir = paths.user_root / "Figma plugin";
    paths.extension_dir = paths.user_root / "Chrome extension";
    paths.manifest_path = paths.plugin_dir / "manifest.json";
    return paths;
}

std::expected<void, std::string> copy_dir_recursive(const fs::path& source, const fs::path& destination) {
    std::error_code ec;
    remove_link(destination);
    fs::create_directories(destination, ec);
    if (ec) return std::unexpected(error_text(ec, destination));
    fs::directory_iterator it(source, ec);
    if (ec) return std::unexpected(error_text(ec, source));
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return std::unexpected(error_text(ec, source));
        const fs::directory_entry& entry = *it;
        const fs::path target = destination / entry.path().filename();
        const bool is_real_folder = entry.is_directory(ec) && !entry.is_symlink(ec);
        if (ec) return std::unexpected(error_text(ec, entry.path()));
        if (is_real_folder) {
            if (auto copied = copy_dir_recursive(entry.path(), target); !copied) return copied;
        } else {
            // Remove, then copy into a new file: a link in the way would be
            // written through, and the copy is made like any new file of
            // the user's (the umask applies, not the source's mode).
            const fs::file_status in_the_way = fs::symlink_status(target, ec);
            if (fs::is_regular_file(in_the_way) || fs::is_symlink(in_the_way)) fs::remove(target, ec);
            ec = copy_into_new_file(entry.path(), target);
            if (ec) return std::unexpected(error_text(ec, entry.path()));
        }
    }
    if (ec) return std::unexpected(error_text(ec, source));
    return {};
}

void install_user_folder(App& app) {
    KnownFolders& folders = app.services().folders;
    const std::string& version = app.config().version;
    const UserFolderPaths paths = resolve_user_folder(folders);
    const fs::path data_dir = resolve_data_dir(folders);
    const fs::path version_file = data_dir / INSTALLED_VERSION_FILE;
    const fs::path resources = server_resources_dir(app);

    if (is_up_to_date(paths, version_file, version)) return;

    // Everything below goes into the user folder: a link in its place goes
    // first, so nothing is deleted or written wherever it points.
    remove_link(paths.user_root);
    bool every_copy_succeeded = true;
    std::error_code ec;
    for (const auto& [source, destination] :
         {std::pair{resources / "plugin", paths.plugin_dir}, std::pair{resources / "extension", paths.extension_dir}}) {
        if (!metadata_readable(source)) continue;
        fs::remove_all(destination, ec);
        if (!copy_dir_recursive(source, destination)) every_copy_succeeded = false;
    }
    fs::create_directories(paths.user_root, ec);
    write_own_file(paths.user_root, "READ ME FIRST.txt", README_FIRST_TEXT);
    write_own_file(paths.plugin_dir, "READ ME - how to install.txt", PLUGIN_README_TEXT);
    write_own_file(paths.extension_dir, "READ ME - how to install.txt", EXTENSION_README_TEXT);
    // Without a data folder these names would point into the working folder,
    // where a "plugin" folder is somebody else's; only our own copies go.
    if (!data_dir.empty()) {
        for (const char* old_copy : {"plugin", "extension"}) {
            if (metadata_readable(data_dir / old_copy)) fs::remove_all(data_dir / old_copy, ec);
        }
    }
    if (!data_dir.empty()) fs::create_directories(data_dir, ec);
    // The marker is written last and only after a complete copy, so a failed
    // or interrupted installation is repeated at the next start.
    if (every_copy_succeeded) (void)write_file_atomically(version_file, version);
}

}
