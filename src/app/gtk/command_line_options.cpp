/*
 * Matches each argument against the option table by exact text and reports an ordinary start, one
 * option or a misuse.
 */
#include "command_line_options.h"

namespace tessaro {

CommandLineRequest read_command_line(std::span<const std::string_view> arguments) {
    CommandLineRequest request;
    for (const std::string_view argument : arguments) {
        for (const auto& option : COMMAND_LINE_OPTIONS) {
            if (argument != option.name) continue;
            // The size counts everything given, so `--quit` twice, or beside an address, is a
            // misuse.
            if (arguments.size() != 1) {
                request.kind = CommandLineRequest::Kind::Misuse;
                request.misuse = std::string(option.name) + " takes no other arguments";
                request.option = nullptr;
                return request;
            }
            request.kind = CommandLineRequest::Kind::Option;
            request.option = &option;
        }
    }
    return request;
}

}
