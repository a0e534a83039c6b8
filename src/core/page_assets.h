#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tessaro {

// What every shell serving the control page from the program's own files
// answers the same way: the policy, the content types and which paths name a
// page file at all.

// Only the page's own files may run scripts or load anything. The bridge
// script is injected by the engine, which the policy does not govern, so it
// needs no hash here. Nothing listens at the IPC origin: calls travel over
// the engine's message channel, and the origin only keeps the policy's form.
inline constexpr std::string_view PAGE_CONTENT_SECURITY_POLICY =
    "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; "
    "connect-src 'self' ipc: http://ipc.localhost";

// The content type served for a page path, by its extension.
std::string_view page_content_type(std::string_view path);

// The asset key ("/index.html") a requested path names, or nothing for a path
// that climbs out of the page's folder or is not written as one. An empty
// path and "/" name the page itself.
std::optional<std::string> page_asset_key(std::string_view path);

// The body of the answer to a path that names no page file.
std::string asset_not_found(std::string_view path);

// Whether the page's engine finds a named font family (unquoted, as
// written in the page) on this machine.
using FontFamilyTest = std::function<bool(std::string_view family)>;

// `css` with the value of each `--font-…` custom property (where the page
// keeps its font stacks) cut to the families `available` accepts, in order,
// generic families (sans-serif, monospace, …) always kept. An engine skips a
// family it cannot find anyway, but only after asking the system's font
// matcher for it once for each size and weight the page uses; the narrowed
// stack renders the same with none of those misses. A value that is not a
// plain list of families, or would keep nothing, is left as written.
std::string narrow_font_stacks(std::string_view css, const FontFamilyTest& available);

}
