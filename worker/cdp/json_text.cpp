#include "cdp/json_text.h"

#include <optional>

namespace cdp {

namespace {

constexpr std::string_view kReplacementEscape = "\\ufffd";
constexpr std::string_view kReplacementBytes = "\xef\xbf\xbd";

std::optional<unsigned> hex_unit(std::string_view text, std::size_t at) {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return std::nullopt;
  unsigned value = 0;
  for (std::size_t i = at + 2; i < at + 6; ++i) {
    const char c = text[i];
    const int digit = c >= '0' && c <= '9'   ? c - '0'
                      : c >= 'a' && c <= 'f' ? c - 'a' + 10
                      : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                             : -1;
    if (digit < 0) return std::nullopt;
    value = value * 16 + static_cast<unsigned>(digit);
  }
  return value;
}

bool is_high_surrogate(unsigned unit) { return unit >= 0xd800 && unit <= 0xdbff; }
bool is_low_surrogate(unsigned unit) { return unit >= 0xdc00 && unit <= 0xdfff; }
bool is_continuation(unsigned char byte) { return (byte & 0xc0) == 0x80; }

// The length of the well-formed UTF-8 sequence at `at`, or 0.
std::size_t utf8_length(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
  const unsigned char lead = byte(0);
  // Stray continuation bytes, C0, C1 and F5 to FF start no valid sequence and give 0.
  std::size_t length = lead >= 0xc2 && lead <= 0xdf   ? 2
                       : lead >= 0xe0 && lead <= 0xef ? 3
                       : lead >= 0xf0 && lead <= 0xf4 ? 4
                                                      : 0;
  if (length == 0 || at + length > text.size()) return 0;
  for (std::size_t i = 1; i < length; ++i)
    if (!is_continuation(byte(i))) return 0;
  // Overlong forms, surrogates and code points beyond U+10FFFF.
  if ((lead == 0xe0 && byte(1) < 0xa0) || (lead == 0xed && byte(1) >= 0xa0) || (lead == 0xf0 && byte(1) < 0x90) ||
      (lead == 0xf4 && byte(1) >= 0x90))
    return 0;
  // For example, E0 80 80 (overlong), ED A0 80 (a surrogate) and F4 90 80 80 (beyond U+10FFFF) all
  // give 0.
  return length;
}

// An encoded surrogate (ED A0..BF xx) is one broken character, not three.
bool is_encoded_surrogate(std::string_view text, std::size_t at) {
  return at + 3 <= text.size() && static_cast<unsigned char>(text[at]) == 0xed &&
         static_cast<unsigned char>(text[at + 1]) >= 0xa0 &&
         is_continuation(static_cast<unsigned char>(text[at + 1])) &&
         is_continuation(static_cast<unsigned char>(text[at + 2]));
}

}  // namespace

std::string with_unpaired_surrogates_replaced(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Bytes of 0x80 and above are checked the same way inside and outside strings.
    if (c >= 0x80) {
      if (const auto length = utf8_length(text, i)) {
        out.append(text.substr(i, length));
        i += length;
      } else {
        out += kReplacementBytes;
        // An encoded surrogate consumes three bytes under one replacement; any other invalid byte
        // consumes one.
        i += is_encoded_surrogate(text, i) ? 3 : 1;
      }
      continue;
    }
    if (!in_string) {
      in_string = c == '"';
      out += text[i++];
      continue;
    }
    if (c == '"') {
      in_string = false;
      out += text[i++];
      continue;
    }
    if (c != '\\') {
      out += text[i++];
      continue;
    }
    const auto unit = hex_unit(text, i);
    if (!unit) {
      // Any other escape stays as it is, the escaped character with it.
      out.append(text.substr(i, 2));
      i += 2;
      continue;
    }
    if (is_high_surrogate(*unit)) {
      if (const auto next = hex_unit(text, i + 6); next && is_low_surrogate(*next)) {
        out.append(text.substr(i, 12));
        i += 12;
        continue;
      }
    }
    if (is_high_surrogate(*unit) || is_low_surrogate(*unit)) {
      out += kReplacementEscape;
    } else {
      out.append(text.substr(i, 6));
    }
    i += 6;
  }
  return out;
}

}  // namespace cdp
