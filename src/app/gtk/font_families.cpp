#include "font_families.h"

#include <fontconfig/fontconfig.h>

#include <string>

namespace tessaro {
namespace {

// Whether fontconfig's rules bind another family to `family` strongly or as
// the same family: the only kinds of alias WebKit accepts in place of a
// family a page names (weak ones, such as "Consolas" as one of the monospace
// fonts, it skips).
bool strongly_aliased(const std::string& family) {
    FcPattern* pattern = FcPatternCreate();
    if (pattern == nullptr) return true;
    FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()));
    FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    bool strong = false;
    FcPatternIter families;
    if (FcPatternFindIter(pattern, &families, FC_FAMILY)) {
        const int count = FcPatternIterValueCount(pattern, &families);
        // The first value is the family asked for.
        for (int i = 1; i < count && !strong; ++i) {
            FcValue value;
            FcValueBinding binding = FcValueBindingWeak;
            if (FcPatternIterGetValue(pattern, &families, i, &value, &binding) == FcResultMatch) {
                strong = binding != FcValueBindingWeak;
            }
        }
    }
    FcPatternDestroy(pattern);
    return strong;
}

bool installed(const std::string& family) {
    FcPattern* pattern = FcPatternCreate();
    FcObjectSet* wanted = FcObjectSetBuild(FC_FAMILY, nullptr);
    bool found = false;
    if (pattern != nullptr && wanted != nullptr) {
        FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()));
        if (FcFontSet* fonts = FcFontList(nullptr, pattern, wanted); fonts != nullptr) {
            found = fonts->nfont > 0;
            FcFontSetDestroy(fonts);
        }
    }
    if (wanted != nullptr) FcObjectSetDestroy(wanted);
    if (pattern != nullptr) FcPatternDestroy(pattern);
    return found;
}

}

bool font_family_available(std::string_view family) {
    const std::string name(family);
    if (name.empty() || name.find('\0') != std::string::npos) return true;
    return installed(name) || strongly_aliased(name);
}

}
