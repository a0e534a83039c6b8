// The Win32 shell's pieces on their own: the UI queue, the tray icon and its
// menu, the main window (the single-instance guard has a file of its own). Windows need a
// display (the suite runs under Xvfb).
#include "notify_icon_tray.h"
#include "test_support.h"
#include "tray_actions.h"
#include "win32_main_window.h"
#include "win32_text.h"
#include "win32_ui_queue.h"

#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <atomic>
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
    const HICON icon = ::LoadIconW(nullptr, IDI_APPLICATION);
    std::vector<std::string> chosen;
    auto tray = NotifyIconTray::create(icon, [&](std::string_view id) { chosen.emplace_back(id); });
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
    ::SendMessageW(window.handle(), WM_CLOSE, 0, 0);
    EXPECT_EQ(closes, 1);
    EXPECT_TRUE(::IsWindow(window.handle())) << "never destroyed by a close request";

    // The content fills the client area, and a page host can take its place.
    RECT content{};
    ::GetClientRect(window.content(), &content);
    EXPECT_EQ(content.right, client.right);
    EXPECT_EQ(content.bottom, client.bottom);
}

}
