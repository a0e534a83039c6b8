// The Win32 shell's pieces on their own: the UI queue, the tray icon and its
// menu, the main window (the single-instance guard has a file of its own). Windows need a
// display (the suite runs under Xvfb).
#include "notify_icon_tray.h"
#include "test_support.h"
#include "tray_actions.h"
#include "win32_desktop_shell.h"
#include "win32_main_window.h"
#include "win32_text.h"
#include "win32_ui_queue.h"
#include "window_keys.h"

#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace tessaro::test {
namespace {

// Runs the message loop until `done` holds or `limit` passes.
bool pump_until(const std::function<bool()>& done, DWORD limit_ms = 10000) {
    const ULONGLONG deadline = ::GetTickCount64() + limit_ms;
    while (!done()) {
        const ULONGLONG now = ::GetTickCount64();
        if (now >= deadline) return false;
        ::MsgWaitForMultipleObjects(0, nullptr, FALSE, static_cast<DWORD>(deadline - now), QS_ALLINPUT);
        MSG message{};
        while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            ::TranslateMessage(&message);
            ::DispatchMessageW(&message);
        }
    }
    return true;
}

}

TEST(Win32UiQueue, RunsClosuresFromAnyThreadInOrderOnTheUiThread) {
    Win32UiQueue ui;
    ASSERT_TRUE(ui.valid());
    const DWORD ui_thread = ::GetCurrentThreadId();
    std::vector<int> order;
    std::atomic<bool> off_thread{false};
    std::thread poster([&] {
        for (int i = 0; i < 100; ++i) {
            ui.post_to_ui([&, i] {
                if (::GetCurrentThreadId() != ui_thread) off_thread = true;
                order.push_back(i);
            });
        }
    });
    poster.join();
    ASSERT_TRUE(pump_until([&] { return order.size() == 100; }));
    EXPECT_FALSE(off_thread.load());
    for (int i = 0; i < 100; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i);

    bool ran = false;
    ui.post_to_ui([&] { ran = true; });
    ui.close();
    ui.post_to_ui([&] { ran = true; });
    pump_until([] { return false; }, 200);
    EXPECT_FALSE(ran) << "nothing runs after the final exit began";
}

TEST(NotifyIconTray, AddsTheIconWithTheMenuAndAddsItAgainWhenTheTaskbarReturns) {
    std::vector<std::string> chosen;
    auto tray = NotifyIconTray::create(nullptr, IDI_APPLICATION, [&](std::string_view id) { chosen.emplace_back(id); });
    ASSERT_TRUE(tray.has_value()) << tray.error();

    const HMENU menu = (*tray)->menu();
    ASSERT_EQ(::GetMenuItemCount(menu), 3);
    for (int i = 0; i < 3; ++i) {
        wchar_t label[64]{};
        ::GetMenuStringW(menu, static_cast<UINT>(i), label, 64, MF_BYPOSITION);
        EXPECT_EQ(win32::narrow(label), TRAY_MENU_ITEMS[i].label);
        MENUITEMINFOW info{};
        info.cbSize = sizeof info;
        info.fMask = MIIM_STATE | MIIM_FTYPE;
        ::GetMenuItemInfoW(menu, static_cast<UINT>(i), TRUE, &info);
        EXPECT_EQ(info.fType, static_cast<UINT>(MFT_STRING)) << "plain items, no separators";
        EXPECT_EQ(info.fState & (MFS_DISABLED | MFS_CHECKED), 0u) << "enabled, not checked";
    }

    NOTIFYICONDATAW data{};
    data.cbSize = sizeof data;
    data.hWnd = (*tray)->window();
    data.uID = 1;
    data.uFlags = NIF_TIP;
    const std::wstring tip = win32::widen(TRAY_TOOLTIP);
    tip.copy(data.szTip, tip.size());
    EXPECT_TRUE(::Shell_NotifyIconW(NIM_MODIFY, &data)) << "the icon is there";

    // Explorer restarting: the shell forgets the icon, then broadcasts TaskbarCreated.
    ASSERT_TRUE(::Shell_NotifyIconW(NIM_DELETE, &data));
    EXPECT_FALSE(::Shell_NotifyIconW(NIM_MODIFY, &data));
    ::SendMessageW((*tray)->window(), ::RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
    EXPECT_TRUE(::Shell_NotifyIconW(NIM_MODIFY, &data)) << "added again";

    const HWND window = (*tray)->window();
    tray->reset();
    EXPECT_FALSE(::Shell_NotifyIconW(NIM_MODIFY, &data)) << "removed with the tray";
    EXPECT_FALSE(::IsWindow(window));
    EXPECT_TRUE(chosen.empty());
}

namespace {

int icon_width(HICON icon) {
    ICONINFO info{};
    if (!::GetIconInfo(icon, &info)) return 0;
    BITMAP bitmap{};
    ::GetObjectW(info.hbmMask, sizeof bitmap, &bitmap);
    if (info.hbmColor != nullptr) ::DeleteObject(info.hbmColor);
    ::DeleteObject(info.hbmMask);
    return bitmap.bmWidth;
}

// The popup menu on screen, if one is open.
std::optional<RECT> open_menu() {
    const HWND menu = ::FindWindowW(L"#32768", nullptr);
    RECT rect{};
    if (menu == nullptr || !::IsWindowVisible(menu) || !::GetWindowRect(menu, &rect)) return std::nullopt;
    return rect;
}

// How far a point lies from a rectangle (0 inside or on its edge).
long distance(POINT point, RECT rect) {
    const long dx = std::max({rect.left - point.x, 0L, point.x - rect.right});
    const long dy = std::max({rect.top - point.y, 0L, point.y - rect.bottom});
    return std::max(dx, dy);
}

}

TEST(NotifyIconTray, TheKeyboardOpensTheMenuAtTheIconNotAtTheMouse) {
    auto tray = NotifyIconTray::create(nullptr, IDI_APPLICATION, [](std::string_view) {});
    ASSERT_TRUE(tray.has_value()) << tray.error();
    const HWND window = (*tray)->window();
    // The mouse in one corner; the icon, as the shell reports it, far away.
    ::SetCursorPos(20, 20);
    POINT cursor{};
    ::GetCursorPos(&cursor);
    const POINT anchor{cursor.x + 700, cursor.y + 600};
    struct Case {
        const char* name;
        WORD event;
    };
    for (const Case c : {Case{"Enter on the icon", static_cast<WORD>(NIN_KEYSELECT)},
                         Case{"the menu key", static_cast<WORD>(WM_CONTEXTMENU)}}) {
        // The menu runs its own loop on this thread: it is read and closed
        // from another.
        std::optional<RECT> seen;
        std::thread watcher([&] {
            const ULONGLONG deadline = ::GetTickCount64() + 10000;
            while (!(seen = open_menu()) && ::GetTickCount64() < deadline) ::Sleep(10);
            if (const HWND menu = ::FindWindowW(L"#32768", nullptr)) ::PostMessageW(menu, WM_KEYDOWN, VK_ESCAPE, 0);
        });
        ::SendMessageW(window, NotifyIconTray::CALLBACK_MESSAGE, MAKEWPARAM(anchor.x, anchor.y), MAKELPARAM(c.event, 1));
        watcher.join();
        ASSERT_TRUE(seen.has_value()) << c.name << ": no menu opened";
        EXPECT_LE(distance(anchor, *seen), 4) << c.name << ": the menu is at " << seen->left << "," << seen->top << "-"
                                              << seen->right << "," << seen->bottom;
        pump_until([] { return !open_menu(); }, 2000);
    }
}

TEST(NotifyIconTray, TheIconIsDrawnForTheNotificationAreasDpiAndAgainWhenItChanges) {
    auto tray = NotifyIconTray::create(nullptr, IDI_APPLICATION, [](std::string_view) {});
    ASSERT_TRUE(tray.has_value()) << tray.error();
    const HWND window = (*tray)->window();
    const UINT dpi = ::GetDpiForWindow(window);
    EXPECT_EQ(icon_width((*tray)->icon()), ::GetSystemMetricsForDpi(SM_CXSMICON, dpi));

    for (const UINT changed : {dpi * 2, dpi * 3 / 2}) {
        RECT suggested{0, 0, 0, 0};
        ::SendMessageW(window, WM_DPICHANGED, MAKEWPARAM(changed, changed), reinterpret_cast<LPARAM>(&suggested));
        EXPECT_EQ(icon_width((*tray)->icon()), ::GetSystemMetricsForDpi(SM_CXSMICON, changed)) << changed << " dpi";
    }
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof data;
    data.hWnd = window;
    data.uID = 1;
    EXPECT_TRUE(::Shell_NotifyIconW(NIM_MODIFY, &data)) << "still there";
}

TEST(Win32MainWindow, HasItsTitleAndMinimumSizeAndClosingOnlyRunsTheHandler) {
    int closes = 0;
    Win32MainWindow window(nullptr, [&] { ++closes; });
    ASSERT_NE(window.handle(), nullptr);
    wchar_t title[64]{};
    ::GetWindowTextW(window.handle(), title, 64);
    EXPECT_EQ(win32::narrow(title), "Tessaro \xE2\x80\x94 Server");

    const UINT dpi = ::GetDpiForWindow(window.handle());
    RECT client{};
    ::GetClientRect(window.handle(), &client);
    EXPECT_EQ(client.right, ::MulDiv(1040, static_cast<int>(dpi), 96));
    EXPECT_EQ(client.bottom, ::MulDiv(760, static_cast<int>(dpi), 96));
    MINMAXINFO limits{};
    ::SendMessageW(window.handle(), WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&limits));
    // The smallest window whose client area is 760 x 560.
    RECT outer{};
    ::GetWindowRect(window.handle(), &outer);
    EXPECT_EQ(limits.ptMinTrackSize.x, ::MulDiv(760, static_cast<int>(dpi), 96) + (outer.right - outer.left) - client.right);
    EXPECT_EQ(limits.ptMinTrackSize.y, ::MulDiv(560, static_cast<int>(dpi), 96) + (outer.bottom - outer.top) - client.bottom);

    window.show_and_focus();
    EXPECT_TRUE(::IsWindowVisible(window.handle()));
    // Minimised, the window has no client area to measure: the limit holds.
    ::ShowWindow(window.handle(), SW_MINIMIZE);
    ASSERT_TRUE(pump_until([&] { return ::IsIconic(window.handle()) != FALSE; }));
    MINMAXINFO minimised{};
    ::SendMessageW(window.handle(), WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&minimised));
    EXPECT_EQ(minimised.ptMinTrackSize.x, limits.ptMinTrackSize.x);
    EXPECT_EQ(minimised.ptMinTrackSize.y, limits.ptMinTrackSize.y);
    ::ShowWindow(window.handle(), SW_RESTORE);
    ASSERT_TRUE(pump_until([&] { return !::IsIconic(window.handle()); }));
    ::GetClientRect(window.handle(), &client);
    EXPECT_EQ(client.right, ::MulDiv(1040, static_cast<int>(dpi), 96)) << "restored at its size";
    EXPECT_EQ(client.bottom, ::MulDiv(760, static_cast<int>(dpi), 96));

    ::SendMessageW(window.handle(), WM_CLOSE, 0, 0);
    EXPECT_EQ(closes, 1);
    EXPECT_TRUE(::IsWindow(window.handle())) << "never destroyed by a close request";

    // The content fills the client area, and a page host can take its place.
    RECT content{};
    ::GetClientRect(window.content(), &content);
    EXPECT_EQ(content.right, client.right);
    EXPECT_EQ(content.bottom, client.bottom);
}

TEST(Win32DesktopShell, AServerEndIsABalloonOnlyWhileTheWindowIsNotInFrontAndAClickOnItIsPassedOn) {
    Win32UiQueue ui;
    Win32DesktopShell shell(ui);
    Win32MainWindow window(nullptr, nullptr);
    shell.set_main_window(&window);
    auto tray = NotifyIconTray::create(nullptr, IDI_APPLICATION, [](std::string_view) {});
    ASSERT_TRUE(tray.has_value()) << tray.error();
    int clicks = 0;
    (*tray)->set_balloon_click_handler([&] { ++clicks; });
    shell.set_tray(tray->get());

    // In front, the window's page says it: no balloon.
    window.show_and_focus();
    ASSERT_TRUE(pump_until([&] { return window.in_front(); }));
    shell.notify_server_ended("Server exited unexpectedly (code 1).");
    EXPECT_EQ((*tray)->balloon(), "");
    shell.withdraw_server_ended_notice();

    window.hide();
    EXPECT_FALSE(window.in_front());
    // The shell's field holds 255 UTF-16 units: a longer text is cut, never
    // through a character (here the emoji would straddle the end).
    const std::string cut = "Port 3847 is already in use \u2014 " + std::string(224, 'x');
    const std::pair<std::string, std::string> cases[] = {
        {"Server exited unexpectedly (code 1).", "Server exited unexpectedly (code 1)."},
        {cut + "\U0001F600 and more", cut},
    };
    for (const auto& [words, shown] : cases) {
        shell.notify_server_ended(words);
        EXPECT_EQ((*tray)->balloon(), shown);
        shell.withdraw_server_ended_notice();
        EXPECT_EQ((*tray)->balloon(), "") << "taken back";
    }

    // The shell says the user clicked the balloon (version 4: the event in lparam).
    ::SendMessageW((*tray)->window(), NotifyIconTray::CALLBACK_MESSAGE, 0, MAKELPARAM(NIN_BALLOONUSERCLICK, 1));
    EXPECT_EQ(clicks, 1);
}

TEST(WindowKeys, CtrlQQuitsCtrlWClosesAndNothingElseIsTheWindows) {
    struct Case {
        UINT key;
        std::vector<int> held;
        bool repeat;
        WindowKey expected;
    };
    const Case cases[] = {
        {'Q', {VK_CONTROL}, false, WindowKey::Quit},
        {'W', {VK_CONTROL}, false, WindowKey::Close},
        {'Q', {}, false, WindowKey::None},
        {'W', {VK_CONTROL, VK_SHIFT}, false, WindowKey::None},
        {'Q', {VK_CONTROL, VK_MENU}, false, WindowKey::None},
        {'W', {VK_CONTROL, VK_LWIN}, false, WindowKey::None},
        {'R', {VK_CONTROL}, false, WindowKey::None},
        // Held down, the key repeats: one quit, not many.
        {'Q', {VK_CONTROL}, true, WindowKey::None},
    };
    BYTE before[256]{};
    ::GetKeyboardState(before);
    for (const Case& c : cases) {
        BYTE state[256]{};
        for (const int key : c.held) state[key] = 0x80;
        state[c.key] = 0x80;
        ASSERT_TRUE(::SetKeyboardState(state));
        const LPARAM lparam = 1 | (c.repeat ? LPARAM{1} << 30 : 0);
        EXPECT_EQ(window_key(c.key, lparam), c.expected) << static_cast<char>(c.key) << " held " << c.held.size();
    }
    ::SetKeyboardState(before);
}

}
