#pragma once

#include <string_view>

namespace utf8 {

// Strict UTF-8 (RFC 3629): no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid(std::string_view text);

}  // namespace utf8
