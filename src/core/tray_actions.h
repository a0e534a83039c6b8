#pragma once

#include <string_view>

namespace tessaro {

class App;

// The tray menu's items, in menu order: id and label.
struct TrayMenuItem {
    std::string_view id;
    std::string_view label;
};
inline constexpr TrayMenuItem TRAY_MENU_ITEMS[] = {
    {"show", "Open Tessaro"},
    {"restart", "Restart server"},
    {"quit", "Quit"},
};
inline constexpr std::string_view TRAY_ID = "main-tray";
inline constexpr std::string_view TRAY_TOOLTIP = "Tessaro \u2014 rendering server";

// A click on a tray-menu item, on the main thread; returns at once. Restart
// and quit run as detached tasks, quit on a thread of its own so that no busy
// task can hold it up; it stops the server in order and then asks the shell
// to exit with code 0.
void handle_tray_menu(App& app, std::string_view id);

// A close request for the main window: hide it and tell listeners.
void handle_window_close(App& app);

}
