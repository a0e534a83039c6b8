#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tessaro {

class App;

enum class LaunchAction { Start, Show, Nothing };

// The action text of a launch address: "tessaro://" removed from the front as
// often as it repeats, "/" removed from the end likewise, ASCII lower-cased.
std::string launch_action_text(std::string_view address);
LaunchAction classify_launch_action(std::string_view action_text);

// Starts the server or shows the window for each address, in order, and logs
// what a start request did. Never fails. Runs on the caller's thread.
void handle_launch_urls(App& app, const std::vector<std::string>& addresses);

// The arguments that are launch addresses (begin "tessaro://"), in order.
std::vector<std::string> launch_addresses(const std::vector<std::string>& arguments);

// A second start's argument list: its "tessaro://" addresses are handled, or
// the window is shown when there are none.
void handle_second_instance(App& app, const std::vector<std::string>& arguments);

}
