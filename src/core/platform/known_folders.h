#pragma once

#include <filesystem>
#include <optional>

namespace tessaro {

// The user's known folders, resolved anew on every call (a redirected folder
// is followed). Nothing when the system cannot name the folder.
class KnownFolders {
public:
    virtual ~KnownFolders() = default;
    // Where per-user application data lives (roaming AppData, XDG data home).
    virtual std::optional<std::filesystem::path> application_data() = 0;
    virtual std::optional<std::filesystem::path> documents() = 0;
};

}
