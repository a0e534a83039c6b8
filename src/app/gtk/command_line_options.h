#pragma once

#include <span>
#include <string>
#include <string_view>

namespace tessaro {

// The program's options, beside the tessaro:// addresses it is given. Each
// stands alone on the command line. A hand-off option is for the running
// instance: it activates one of the application's actions there, and a start
// that finds none running ends at once having started nothing.
struct CommandLineOption {
    std::string_view name;
    // The application action the running instance activates.
    std::string_view action;
    std::string_view help;
};

inline constexpr CommandLineOption COMMAND_LINE_OPTIONS[] = {
    {"--restart-server", "restart-server", "restart the rendering server of the running Tessaro"},
    {"--quit", "quit", "stop the rendering server in order and end the running Tessaro"},
};

// What a command line asks for: an ordinary start (addresses or nothing),
// one option, or a misuse with the line to print.
struct CommandLineRequest {
    enum class Kind { Start, Option, Misuse };
    Kind kind = Kind::Start;
    const CommandLineOption* option = nullptr;
    std::string misuse;
};

// `arguments` without the program's own name. Only an argument that starts
// with "--" and names an option is an option; anything else (tessaro://
// addresses included) is left to the ordinary start, so no address can ever
// be read as one.
CommandLineRequest read_command_line(std::span<const std::string_view> arguments);

}
