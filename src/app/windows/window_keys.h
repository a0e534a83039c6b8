#pragma once

#include <windows.h>

namespace tessaro {

// The window's own keys: Ctrl+Q quits as the tray's Quit does, Ctrl+W does
// what the close button does. They reach the program two ways: from the web
// view as its AcceleratorKeyPressed event, and as WM_KEYDOWN when one of the
// program's own windows (the page host, the note) has the focus, or as
// WM_SYSKEYDOWN to the window when it is active with nothing focused.
enum class WindowKey { None, Quit, Close };

// Which key a key-down is, given its virtual key and the lparam of its key
// message. The modifiers are read with GetKeyState, which on the UI thread
// is the keyboard as it was when the key went down; a key held down and
// repeating counts once.
WindowKey window_key(UINT virtual_key, LPARAM key_lparam);

}
