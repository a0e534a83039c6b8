#include "program_config.h"

#include "constants.h"

#ifndef TESSARO_VERSION
#error "TESSARO_VERSION must be set by the build"
#endif
#ifndef TESSARO_RESOURCE_DIR_FROM_PROGRAM
#error "TESSARO_RESOURCE_DIR_FROM_PROGRAM must be set by the build"
#endif

namespace tessaro {

AppConfig build_program_config(const std::filesystem::path& executable) {
    const std::filesystem::path dir = executable.parent_path();
    // The resources lie at one place relative to the program, fixed when it is
    // built; the build tree has a link there. There is nowhere else to look: a
    // program that lost them names that place rather than reading the build
    // machine's sources.
    const std::filesystem::path resources = (dir / TESSARO_RESOURCE_DIR_FROM_PROGRAM).lexically_normal();
    return AppConfig{
        .version = TESSARO_VERSION,
        .resource_dir = resources,
        .fallback_resource_dir = resources,
        .sidecar_dir = dir,
        .executable_suffix = "",
        .server_port = SERVER_PORT,
    };
}

}
