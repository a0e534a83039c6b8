#pragma once

#include <string>
#include <string_view>

// Text from outside made safe to show: the server's output lines, program
// messages that quote outside text, and paths handed on to a child. Pure
// functions on valid UTF-8; callable from any thread.
namespace tessaro::text {

// Whether the text holds a control character: C0 (tab included), DEL or C1.
// Such a character has no place in a path and, in a child's environment block
// on Windows, a NUL would end the variable early.
bool has_control_character(std::string_view text);

// Whether clean_for_display would change the text. Cheap for the usual line:
// eight bytes at a time while they are printable ASCII.
bool needs_display_cleaning(std::string_view text);

// What the window shows and Copy takes for a log line. Terminal escape
// sequences (CSI such as colours, OSC such as titles and links, DCS/SOS/PM/APC
// strings, and the short ESC forms) are removed. Every other control
// character but the tab, and every bidirectional formatting character (which
// would reorder what is shown around it), becomes a visible escape: "\x1b"
// for a C0 control or DEL, "\u0085" or "\u202e" for a C1 control or a
// bidirectional one. An escape sequence cut short is not removed: its ESC
// shows as "\x1b" and the rest stays visible. Linear in the length.
void clean_for_display(std::string_view text, std::string& out);
std::string clean_for_display(std::string_view text);

}
