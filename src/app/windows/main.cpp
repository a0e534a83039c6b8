#include "com_apartment.h"
#include "windows_shell.h"

#include <windows.h>

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    const tessaro::ComApartment apartment;
    return tessaro::run_windows_shell();
}
