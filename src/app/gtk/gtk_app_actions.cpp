/*
 * Ties tray items to application actions and runs each activation through one handler.
 * `add_app_actions` registers the actions with their item ids attached; activating one, by a tray
 * item or a command-line option, ends in `on_activate`, which passes that id to
 * `handle_tray_menu`. Registration has to come before the activating functions can have an effect.
 * The handler keeps a bare pointer to the App, which must therefore outlive the actions.
 */
#include "gtk_app_actions.h"

#include "command_line_options.h"
#include "tray_actions.h"

namespace tessaro {
namespace {

// Two names because they can differ: the tray item "restart" activates "restart-server".
struct AppAction {
    std::string_view name;
    std::string_view tray_item;
};
// One for each tray-menu item, in menu order.
constexpr AppAction APP_ACTIONS[] = {
    {"show", "show"},
    {"restart-server", "restart"},
    {"quit", "quit"},
};

void on_activate(GSimpleAction* action, GVariant*, gpointer data) {
    const auto* item = static_cast<const char*>(g_object_get_data(G_OBJECT(action), "tessaro-tray-item"));
    try {
        if (item != nullptr) handle_tray_menu(*static_cast<App*>(data), item);
    } catch (...) {
        // An activation must never unwind through GLib.
    }
}

}

void add_app_actions(GApplication* application, App& app) {
    for (const auto& entry : APP_ACTIONS) {
        GSimpleAction* action = g_simple_action_new(std::string(entry.name).c_str(), nullptr);
        // The item views a string literal, so it outlives the action.
        g_object_set_data(G_OBJECT(action), "tessaro-tray-item", const_cast<char*>(entry.tray_item.data()));
        g_signal_connect(action, "activate", G_CALLBACK(on_activate), &app);
        g_action_map_add_action(G_ACTION_MAP(application), G_ACTION(action));
        // The application's action map holds its own reference.
        g_object_unref(action);
    }
}

std::string_view action_for_tray_item(std::string_view tray_id) {
    for (const auto& entry : APP_ACTIONS) {
        if (entry.tray_item == tray_id) return entry.name;
    }
    return {};
}

void activate_tray_item(GApplication* application, std::string_view tray_id) {
    const std::string_view action = action_for_tray_item(tray_id);
    if (!action.empty()) g_action_group_activate_action(G_ACTION_GROUP(application), std::string(action).c_str(), nullptr);
}

bool activate_hand_off_option(GApplication* application, const std::vector<std::string>& arguments) {
    if (arguments.size() < 2) return false;
    // Leaves out the program name, which the size check above guarantees is there: {"tessaro",
    // "--quit"} becomes {"--quit"} and activates "quit".
    const std::vector<std::string_view> given(arguments.begin() + 1, arguments.end());
    const CommandLineRequest request = read_command_line(given);
    if (request.kind != CommandLineRequest::Kind::Option) return false;
    g_action_group_activate_action(G_ACTION_GROUP(application), std::string(request.option->action).c_str(), nullptr);
    return true;
}

}
