#pragma once

#include "webview2_com.h"

#include <expected>
#include <filesystem>
#include <string>

namespace tessaro::webview2 {

// Why the page cannot be shown, for the note's advice.
enum class Unavailable {
    RuntimeMissing,  // install the runtime
    LoaderBroken,    // Tessaro's own installation lacks or has a damaged loader
    RuntimeFailed,   // installed, but it did not start or make a view, again and again
};

struct LocateError {
    std::string what;
    Unavailable cause;
};

// Where the web view keeps its profile: under the local application data
// folder, which stays on this machine (the roaming one may be redirected to
// a network share). Empty when the system does not say.
std::filesystem::path local_user_data_folder();

// WebView2Loader.dll, loaded at run time from the program's own folder, and
// the two entry points the page host needs. Linking it by import would make
// a missing loader a process that cannot start; loaded like this it is a
// message in the window.
class Runtime {
public:
    // The loader beside `executable`, and a runtime installed on this machine.
    // The error says what is missing, for the window's message.
    static std::expected<Runtime, LocateError> locate(const std::filesystem::path& executable);

    const std::wstring& version() const { return m_version; }

    // Starts creating the environment; `done` runs on the calling (UI)
    // thread's message loop. The error is a text when it cannot even start.
    std::expected<void, std::string> create_environment(const std::filesystem::path& user_data_folder,
                                                        ComPtr<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler> done) const;

private:
    using CreateEnvironment = HRESULT(STDAPICALLTYPE*)(PCWSTR, PCWSTR, ICoreWebView2EnvironmentOptions*,
                                                       ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*);
    CreateEnvironment m_create = nullptr;
    std::wstring m_version;
};

// "What failed: the system's text (0x8007...)".
std::string hresult_text(const char* what, HRESULT result);

}
