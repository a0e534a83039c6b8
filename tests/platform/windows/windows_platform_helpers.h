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

}
