#pragma once

#include "json.h"

namespace tessaro {

class App;

// The answer of get_info, assembled fresh from copies on every call:
// version, port, server, settings, pluginDir, manifestPath, extensionDir,
// userRoot, dataDir (in that order).
Json build_info_report(App& app);

}
