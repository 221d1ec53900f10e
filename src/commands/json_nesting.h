#pragma once

#include <cstddef>
#include <string_view>

// Texts nested deeper than this are refused before they are parsed: a deeper value would
// exhaust the stack wherever it is copied, serialized or taken apart.
inline constexpr std::size_t kMaxJsonNesting = 128;

// Whether the JSON text opens more than limit arrays or objects inside one another; brackets
// inside strings do not count.
bool nested_deeper_than(std::string_view text, std::size_t limit = kMaxJsonNesting);
