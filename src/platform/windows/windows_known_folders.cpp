#include "windows_known_folders.h"

#include <windows.h>
#include <knownfolders.h>
#include <objbase.h>
#include <shlobj.h>

namespace tessaro {
namespace {

std::optional<std::filesystem::path> known_folder(REFKNOWNFOLDERID id) {
    wchar_t* path = nullptr;
    const HRESULT result = ::SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &path);
    std::optional<std::filesystem::path> folder;
    if (SUCCEEDED(result) && path != nullptr && *path != L'\0') {
        folder = std::filesystem::path(path);
        if (!folder->is_absolute()) folder.reset();
    }
    ::CoTaskMemFree(path);
    return folder;
}

}

std::optional<std::filesystem::path> WindowsKnownFolders::application_data() {
    return known_folder(FOLDERID_RoamingAppData);
}

std::optional<std::filesystem::path> WindowsKnownFolders::documents() {
    return known_folder(FOLDERID_Documents);
}

}
