#pragma once

#include <string_view>

namespace tessaro {

// Whether WebKit may find `family` through fontconfig: a font of that family
// is installed, or the font configuration binds another family strongly to
// the name (an alias the system or the user set up). WebKit skips any other
// name, after asking fontconfig. Any thread.
bool font_family_available(std::string_view family);

}
