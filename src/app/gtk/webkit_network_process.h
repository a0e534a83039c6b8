#pragma once

namespace tessaro {

// Ends WebKit's network process, if one of this process's children is one.
// A web context keeps its network process until the context is gone, even
// with no page left to serve; the next page load starts a new one. Call only
// once no web process of ours runs, so no page sees its network go. Returns
// how many were ended. Main thread.
int end_network_process();

}
