#pragma once

#include <gio/gio.h>

#include <string>
#include <string_view>
#include <vector>

namespace tessaro {

class App;

// The tray menu's three items as the application's own actions, without
// parameters: "show", "restart-server" and "quit". GApplication exports them
// on the session bus (org.gtk.Actions at its object path), where the desktop's
// Quit, `gapplication action` and a notification's buttons find them; the
// tray menu, the keyboard and the hand-off options activate the same ones, so
// every way in takes one path. Main thread only.
void add_app_actions(GApplication* application, App& app);

// The action behind a tray-menu item's id; empty for an unknown id.
std::string_view action_for_tray_item(std::string_view tray_id);

// Activates a tray-menu item's action; an unknown id does nothing.
void activate_tray_item(GApplication* application, std::string_view tray_id);

// A second start's arguments (program name first): when they are exactly one
// hand-off option, activates its action and returns true. Anything else,
// tessaro:// addresses included, is for the ordinary hand-off.
bool activate_hand_off_option(GApplication* application, const std::vector<std::string>& arguments);

}
