#pragma once

#include "page_assets.h"

#include <webkit2/webkit2.h>

#include <string>
#include <string_view>

namespace tessaro {

// The control window's page: served from the files compiled into the program
// (a GResource) under the custom scheme below, never from disk.
inline constexpr const char* PAGE_SCHEME = "app";
inline constexpr const char* PAGE_URL = "app://localhost/index.html";

// Whether an address is the page's own: PAGE_URL, with at most a query or a
// fragment after it.
bool is_page_address(const char* uri);

// A web context whose PAGE_SCHEME serves the compiled-in page files with the
// policy above, and a view on it that stays on the page. In a build with
// TESSARO_WEBDRIVER (test builds only) the view is also controlled by
// automation: WebKit's automation sessions may attach, and get this same view,
// shown. Main thread.
WebKitWebView* create_page_view(WebKitUserContentManager* content);

}
