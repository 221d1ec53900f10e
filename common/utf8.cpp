/*
 * Checks text against strict UTF-8 in one pass. Runs of eight ASCII bytes are skipped together;
 * any other sequence takes its length from its lead byte, and each continuation byte is checked
 * against an allowed range.
 */
#include "common/utf8.h"

#include <cstdint>
#include <cstring>

namespace utf8 {

bool is_valid(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    // Most texts are ASCII; take them eight bytes at a time.
    std::uint64_t chunk;
    if (i + sizeof chunk <= text.size()) {
      std::memcpy(&chunk, text.data() + i, sizeof chunk);
      if ((chunk & 0x8080808080808080ULL) == 0) {
        i += sizeof chunk;
        continue;
      }
    }
    const auto lead = static_cast<unsigned char>(text[i]);
    // Leads 0x80–0xC1 are continuation bytes or overlong two-byte forms, and 0xF5 and above would
    // pass U+10FFFF, so all of them give length 0 and fail.
    const std::size_t length = lead < 0x80   ? 1
                               : lead < 0xC2 ? 0
                               : lead < 0xE0 ? 2
                               : lead < 0xF0 ? 3
                               : lead < 0xF5 ? 4
                                             : 0;
    if (length == 0 || i + length > text.size()) return false;
    // Only the second byte's range tightens: after E0 it rules out overlongs, after ED surrogates,
    // after F0 overlongs, and after F4 anything past U+10FFFF.
    unsigned char low = 0x80, high = 0xBF;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
    for (std::size_t k = 1; k < length; ++k) {
      const auto byte = static_cast<unsigned char>(text[i + k]);
      if (byte < (k == 1 ? low : 0x80) || byte > (k == 1 ? high : 0xBF)) return false;
    }
    i += length;
  }
  return true;
}

}  // namespace utf8
