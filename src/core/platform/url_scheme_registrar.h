#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace tessaro {

// Makes the system start this program with the address as an argument when
// an address of `scheme` is opened, for the current user only. Called on the
// main thread at every start; a later registration overwrites an earlier one.
class UrlSchemeRegistrar {
public:
    virtual ~UrlSchemeRegistrar() = default;
    virtual std::expected<void, std::string> register_scheme(std::string_view scheme) = 0;
};

}
