#pragma once

#include "platform/known_folders.h"

namespace tessaro {

// SHGetKnownFolderPath, asked afresh on every call so a redirected Documents
// folder is followed.
class WindowsKnownFolders final : public KnownFolders {
public:
    std::optional<std::filesystem::path> application_data() override;  // roaming AppData
    std::optional<std::filesystem::path> documents() override;
};

}
