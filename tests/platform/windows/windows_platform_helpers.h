#pragma once

#include <string_view>

namespace tessaro::test {

// `<test program> --hold-a-child <node.exe> <script>`: starts node with the
// script through the Windows launcher, prints the child's process id on
// stdout and waits to be killed.
inline constexpr std::wstring_view HOLD_A_CHILD = L"--hold-a-child";
int hold_a_child(int argc, wchar_t** argv);

// `<test program> --record <file> <event> <arguments...>`: writes the
// arguments to the file, one a line, then sets the named event.
inline constexpr std::wstring_view RECORD = L"--record";
int record_arguments(int argc, wchar_t** argv);

// `<test program> --dump-environment`: writes its environment block as it
// received it, one variable a line (UTF-8), in the block's order.
inline constexpr std::wstring_view DUMP_ENVIRONMENT = L"--dump-environment";
int dump_environment();

// `<test program> --squat-on-the-pipe [name]`: creates Tessaro's hand-over
// pipe for this account and session (or the pipe named) before Tessaro
// does, prints "ready" and holds it until its input is closed.
inline constexpr std::wstring_view SQUAT_ON_THE_PIPE = L"--squat-on-the-pipe";
int squat_on_the_pipe(int argc, wchar_t** argv);

// `<test program> --start-from-console <program>`: starts the program from a
// console of its own (no streams handed over), prints "started"; on a line
// on its input sends that console a control event and prints "running" when
// the program outlived it ("ended" or "not delivered" otherwise), lets go of
// the console and prints "exit <code>" once the program has ended.
inline constexpr std::wstring_view START_FROM_CONSOLE = L"--start-from-console";
int start_from_console(int argc, wchar_t** argv);

}
