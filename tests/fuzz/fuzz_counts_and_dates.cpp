// The count texts and post times that the check reads from a profile page. A count is never
// negative while every unit multiplies by a positive number; a time either reads or does
// not, and only a time with a zone may decide inactivity.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "lang/lang_config.h"
#include "profile_check.h"

namespace {

// Units of other scripts, one of them several code points long, and a fractional multiplier.
const lang::Config& wide_units() {
  static const lang::Config config = [] {
    lang::Config config = lang::builtin_config();
    config["languages"]["en-US"]["numberUnits"] =
        lang::Config{{"万", 10000}, {"亿", 100000000}, {"тыс.", 1000}, {"Mio", 1000000}, {"half", 0.5}};
    return config;
  }();
  return config;
}

void check_count(const lang::Config& config, std::string_view text) {
  if (lang::parse_count(config, text, "") < 0) fuzzing::fail("a negative count");
}

void check_date(const std::string& text, std::int64_t months) {
  auto instant = checker::parse_datetime(text);
  auto now = std::chrono::system_clock::now();
  auto inactive = checker::is_inactive(instant, std::nullopt, months, now);
  bool comparable = !instant || instant->offset.has_value();
  if (inactive.has_value() != comparable)
    fuzzing::fail("inactivity %s for a time %s a zone", inactive ? "decided" : "undecided",
                  comparable ? "with" : "without");
  (void)checker::is_inactive(instant, instant, months, now);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  check_count(lang::builtin_config(), text);
  check_count(wide_units(), text);

  std::int64_t months = 6;
  if (size >= 2) months = static_cast<std::int8_t>(data[0]) * static_cast<std::int64_t>(data[1]) * 100000;
  check_date(std::string(text), 6);
  check_date(std::string(text), months);
  return 0;
}
