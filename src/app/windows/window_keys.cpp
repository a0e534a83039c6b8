#include "window_keys.h"

namespace tessaro {
namespace {

bool down(int virtual_key) {
    return (::GetKeyState(virtual_key) & 0x8000) != 0;
}

}

WindowKey window_key(UINT virtual_key, LPARAM key_lparam) {
    // Bit 30: the key was already down, so this is the keyboard's repeat.
    if ((key_lparam & (LPARAM{1} << 30)) != 0) return WindowKey::None;
    if (!down(VK_CONTROL) || down(VK_SHIFT) || down(VK_MENU) || down(VK_LWIN) || down(VK_RWIN)) return WindowKey::None;
    switch (virtual_key) {
    case 'Q': return WindowKey::Quit;
    case 'W': return WindowKey::Close;
    default: return WindowKey::None;
    }
}

}
