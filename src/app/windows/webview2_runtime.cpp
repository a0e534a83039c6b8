#include "webview2_runtime.h"

#include "constants.h"
#include "win32_text.h"

#include <shlobj.h>

#include <cstdio>

namespace tessaro::webview2 {
namespace {

constexpr const wchar_t* LOADER_NAME = L"WebView2Loader.dll";

}

std::string hresult_text(const char* what, HRESULT result) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(result));
    wchar_t* message = nullptr;
    const DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        static_cast<DWORD>(result), 0, reinterpret_cast<wchar_t*>(&message), 0, nullptr);
    std::string text = std::string(what) + ": ";
    if (length > 0 && message != nullptr) {
        std::wstring wide(message, length);
        while (!wide.empty() && (wide.back() == L'\n' || wide.back() == L'\r' || wide.back() == L' ')) wide.pop_back();
        text += win32::narrow(wide) + " (" + code + ")";
    } else {
        text += code;
    }
    if (message != nullptr) ::LocalFree(message);
    return text;
}

std::filesystem::path local_user_data_folder() {
    PWSTR folder = nullptr;
    std::filesystem::path path;
    if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_DEFAULT, nullptr, &folder))) {
        path = std::filesystem::path(folder) / win32::widen(BUNDLE_IDENTIFIER) / L"WebView2";
    }
    ::CoTaskMemFree(folder);
    return path;
}

std::expected<Runtime, LocateError> Runtime::locate(const std::filesystem::path& executable) {
    // By full path only: never a loader found elsewhere on the search path.
    const std::filesystem::path loader_path = executable.parent_path() / LOADER_NAME;
    const HMODULE loader = ::LoadLibraryExW(loader_path.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR |
                                                                              LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (loader == nullptr) return std::unexpected(LocateError{"WebView2Loader.dll is missing beside tessaro.exe", Unavailable::LoaderBroken});
    // Kept loaded for the life of the process: the environment's code uses it.
    using GetVersion = HRESULT(STDAPICALLTYPE*)(PCWSTR, LPWSTR*);
    const auto get_version =
        reinterpret_cast<GetVersion>(reinterpret_cast<void*>(::GetProcAddress(loader, "GetAvailableCoreWebView2BrowserVersionString")));
    Runtime runtime;
    runtime.m_create = reinterpret_cast<CreateEnvironment>(
        reinterpret_cast<void*>(::GetProcAddress(loader, "CreateCoreWebView2EnvironmentWithOptions")));
    if (get_version == nullptr || runtime.m_create == nullptr) {
        return std::unexpected(LocateError{"WebView2Loader.dll beside tessaro.exe is damaged", Unavailable::LoaderBroken});
    }
    CoString version;
    const HRESULT found = get_version(nullptr, version.put());
    if (FAILED(found) || *version.get() == L'\0') {
        return std::unexpected(LocateError{"the Microsoft Edge WebView2 Runtime is not installed", Unavailable::RuntimeMissing});
    }
    runtime.m_version = version.get();
    return runtime;
}

std::expected<void, std::string> Runtime::create_environment(
    const std::filesystem::path& user_data_folder,
    ComPtr<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler> done) const {
    const HRESULT started = m_create(nullptr, user_data_folder.c_str(), nullptr, done.Get());
    if (FAILED(started)) return std::unexpected(hresult_text("the WebView2 Runtime did not start", started));
    return {};
}

}
