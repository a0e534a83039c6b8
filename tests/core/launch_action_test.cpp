#include "launch_actions.h"

#include <gtest/gtest.h>

namespace tessaro {
namespace {

TEST(LaunchAction, DerivesTheActionFromTheWholeAddress) {
    struct Case {
        std::string address;
        std::string action;
        LaunchAction kind;
    };
    const Case cases[] = {
        {"tessaro://", "", LaunchAction::Start},
        {"tessaro://start", "start", LaunchAction::Start},
        {"tessaro://StArT///", "start", LaunchAction::Start},
        {"tessaro://LAUNCH/", "launch", LaunchAction::Start},
        {"tessaro://server", "server", LaunchAction::Start},
        {"tessaro://tessaro://start", "start", LaunchAction::Start},
        {"tessaro:///", "", LaunchAction::Start},
        {"tessaro://show", "show", LaunchAction::Show},
        {"tessaro://SHOW/", "show", LaunchAction::Show},
        {"tessaro://start?x=1", "start?x=1", LaunchAction::Nothing},
        {"tessaro://start/now", "start/now", LaunchAction::Nothing},
        {"tessaro://stop", "stop", LaunchAction::Nothing},
        {"TESSARO://start", "tessaro://start", LaunchAction::Nothing},
        {"tessaro://\xC3\x89TART", "\xC3\x89tart", LaunchAction::Nothing},
        {"tessaro:// start", " start", LaunchAction::Nothing},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(launch_action_text(c.address), c.action) << c.address;
        EXPECT_EQ(classify_launch_action(launch_action_text(c.address)), c.kind) << c.address;
    }
}

}
}
