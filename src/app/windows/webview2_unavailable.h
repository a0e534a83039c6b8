#pragma once

#include "webview2_runtime.h"

#include <windows.h>

#include <string>
#include <string_view>

namespace tessaro::webview2 {

// Where a user gets the runtime: Microsoft's page of the Evergreen WebView2 Runtime.
inline constexpr std::wstring_view RUNTIME_DOWNLOAD_URL = L"https://developer.microsoft.com/microsoft-edge/webview2/";

// The note shown in the window instead of the page when the WebView2 Runtime
// is missing or fails: what went wrong, and the advice for that cause (the
// runtime's download only when it is missing).
std::wstring unavailable_text(std::string_view what, Unavailable cause);

// A child window of `parent` showing that note, with the runtime's address as
// a link that opens in the default browser. Its fonts and margins follow the
// monitor's DPI. UI thread.
HWND create_unavailable_note(HWND parent, std::string_view what, Unavailable cause);

}
