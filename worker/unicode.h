#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

// The few Unicode facts the worker needs about page texts: UTF-8 decoding, decimal digits, white space.
namespace unicode {

inline constexpr char32_t kReplacement = 0xFFFD;

// The code point that starts at `pos`, moving `pos` past it; a byte that does not start a well-formed sequence
// reads as U+FFFD and is skipped alone.
char32_t next_code_point(std::string_view text, std::size_t& pos);

// The value of a decimal digit of any script (general category Nd).
std::optional<int> decimal_digit_value(char32_t c);

// White space as regular expressions and trimming of Unicode text understand it.
bool is_space(char32_t c);

}  // namespace unicode
