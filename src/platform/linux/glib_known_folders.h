#pragma once

#include "platform/known_folders.h"

namespace tessaro {

// The XDG data home and the XDG Documents folder, through GLib.
class GlibKnownFolders final : public KnownFolders {
public:
    std::optional<std::filesystem::path> application_data() override;
    // The XDG Documents entry; nothing when it is unset, so the caller falls back.
    std::optional<std::filesystem::path> documents() override;
};

}
