#pragma once

#include <webkit2/webkit2.h>

#include <string>
#include <string_view>

namespace tessaro {

// The control window's page: served from the files compiled into the program
// (a GResource) under the custom scheme below, never from disk.
inline constexpr const char* PAGE_SCHEME = "app";
inline constexpr const char* PAGE_URL = "app://localhost/index.html";

// Only the page's own files may run scripts or load anything; the bridge
// script is injected as a user script, which the policy does not govern, so
// it needs no hash here. Nothing listens at the IPC origin: calls travel over
// the script message handler, and the origin only keeps the policy's form.
inline constexpr const char* PAGE_CONTENT_SECURITY_POLICY =
    "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; "
    "connect-src 'self' ipc: http://ipc.localhost";

// The content type served for a page path, by its extension.
std::string_view page_content_type(std::string_view path);

// A web context whose PAGE_SCHEME serves the compiled-in page files with the
// policy above, and a view on it that stays on the page. In a build with
// TESSARO_WEBDRIVER (test builds only) the view is also controlled by
// automation: WebKit's automation sessions may attach, and get this same view,
// shown. Main thread.
WebKitWebView* create_page_view(WebKitUserContentManager* content);

}
