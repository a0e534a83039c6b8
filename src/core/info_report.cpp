#include "info_report.h"

#include "app.h"
#include "settings.h"
#include "supervisor.h"
#include "text.h"
#include "user_folder.h"

namespace tessaro {

Json build_info_report(App& app) {
    const ServerStatus status = server_status(app);
    const Settings settings = app.state().settings();
    // One resolution serves all four paths, so they always agree.
    const UserFolderPaths folder = resolve_user_folder(app.services().folders);

    Json report;
    report["version"] = app.config().version;
    report["port"] = app.config().server_port;
    report["server"] = to_json(status);
    report["settings"] = to_json(settings);
    report["pluginDir"] = text::path_to_display(folder.plugin_dir);
    report["manifestPath"] = text::path_to_display(folder.manifest_path);
    report["extensionDir"] = text::path_to_display(folder.extension_dir);
    report["userRoot"] = text::path_to_display(folder.user_root);
    report["dataDir"] = text::path_to_display(app.state().data_dir());
    return report;
}

}
