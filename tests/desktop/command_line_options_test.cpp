// What a command line asks of the program: an ordinary start, one option for
// the running instance, or a misuse. No address may ever read as an option.
#include "command_line_options.h"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace {

using tessaro::CommandLineRequest;
using Kind = CommandLineRequest::Kind;

struct Case {
    std::vector<std::string_view> arguments;
    Kind kind;
    std::string_view action;  // for an option
    std::string_view misuse;
};

TEST(CommandLineOptions, EachLineAsksForWhatItSays) {
    const Case cases[] = {
        {{}, Kind::Start, "", ""},
        {{"tessaro://start"}, Kind::Start, "", ""},
        {{"tessaro://show", "tessaro://start"}, Kind::Start, "", ""},
        {{"--quit"}, Kind::Option, "quit", ""},
        {{"--restart-server"}, Kind::Option, "restart-server", ""},
        // Links that spell an option are links.
        {{"tessaro://--quit"}, Kind::Start, "", ""},
        {{"tessaro://quit"}, Kind::Start, "", ""},
        {{"tessaro://restart-server"}, Kind::Start, "", ""},
        // Only the exact option: no prefix, no value, no other spelling.
        {{"--quit=now"}, Kind::Start, "", ""},
        {{"--QUIT"}, Kind::Start, "", ""},
        {{"-quit"}, Kind::Start, "", ""},
        {{"--restart"}, Kind::Start, "", ""},
        // An option stands alone.
        {{"--quit", "tessaro://start"}, Kind::Misuse, "", "--quit takes no other arguments"},
        {{"tessaro://start", "--restart-server"}, Kind::Misuse, "", "--restart-server takes no other arguments"},
        {{"--quit", "--quit"}, Kind::Misuse, "", "--quit takes no other arguments"},
        {{"--restart-server", "--quit"}, Kind::Misuse, "", "--restart-server takes no other arguments"},
    };
    for (const auto& c : cases) {
        const CommandLineRequest request = tessaro::read_command_line(c.arguments);
        std::string line;
        for (const auto argument : c.arguments) line += std::string(argument) + " ";
        EXPECT_EQ(request.kind, c.kind) << line;
        EXPECT_EQ(request.misuse, c.misuse) << line;
        if (c.kind == Kind::Option) {
            ASSERT_NE(request.option, nullptr) << line;
            EXPECT_EQ(request.option->action, c.action) << line;
        } else {
            EXPECT_EQ(request.option, nullptr) << line;
        }
    }
}

}
