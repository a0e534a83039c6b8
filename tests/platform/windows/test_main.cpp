// The test program doubles as the helper processes some tests need: a parent
// that holds a node child and is then killed, a recording handler that the
// opener starts, and a child that shows the environment block it was given.
#include "windows_platform_helpers.h"

#include <gtest/gtest.h>

#include <string>

int wmain(int argc, wchar_t** argv) {
    if (argc >= 2 && std::wstring(argv[1]) == tessaro::test::HOLD_A_CHILD) return tessaro::test::hold_a_child(argc, argv);
    if (argc >= 2 && std::wstring(argv[1]) == tessaro::test::RECORD) return tessaro::test::record_arguments(argc, argv);
    if (argc >= 2 && std::wstring(argv[1]) == tessaro::test::DUMP_ENVIRONMENT) return tessaro::test::dump_environment();
    if (argc >= 2 && std::wstring(argv[1]) == tessaro::test::SQUAT_ON_THE_PIPE) {
        return tessaro::test::squat_on_the_pipe(argc, argv);
    }
    if (argc >= 2 && std::wstring(argv[1]) == tessaro::test::START_FROM_CONSOLE) {
        return tessaro::test::start_from_console(argc, argv);
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
