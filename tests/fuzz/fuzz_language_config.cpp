// The desktop language file: whatever reads as a configuration must come back equal after
// a write and a second read, since a rewrite must never change what the program uses.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "lang/language_config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto config = parse_language_config(text);
  if (!config) return 0;
  auto written = language_config_to_json(*config);
  if (!written) {
    std::fprintf(stderr, "a configuration that was read cannot be written: %s\n", written.error().c_str());
    std::abort();
  }
  auto reread = parse_language_config(*written);
  if (!reread) {
    std::fprintf(stderr, "the written text does not read back: %s\n%s\n", reread.error().c_str(), written->c_str());
    std::abort();
  }
  if (*reread != *config) {
    std::fprintf(stderr, "the written text reads back different:\n%s\n", written->c_str());
    std::abort();
  }
  return 0;
}
