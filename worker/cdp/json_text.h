#pragma once

#include <string>
#include <string_view>

namespace cdp {

// The browser's messages may carry page text holding a lone UTF-16 surrogate (an emoji cut in half), as a
// \uXXXX escape or as the three bytes that encode it, and the JSON reader refuses both. Every unpaired
// surrogate and every byte that is not UTF-8 becomes U+FFFD; all else is kept as it is.
std::string with_unpaired_surrogates_replaced(std::string_view json_text);

}  // namespace cdp
