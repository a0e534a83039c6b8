#pragma once

#include <string>
#include <string_view>

namespace tessaro::win32 {

// Text is UTF-8 inside the program and UTF-16 at every Win32 call; these are
// the only two crossings. Invalid input becomes U+FFFD, never an error.
std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);

// "<call>: <system message> (os error <code>)" for a GetLastError() or
// WinHTTP code; `call` names the call or the step that failed.
std::string error_text(std::string_view call, unsigned long code);
// The same with GetLastError() read now.
std::string last_error_text(std::string_view call);

}
