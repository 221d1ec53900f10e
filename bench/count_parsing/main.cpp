// The count parser on texts of growing length whose language units begin with a space or a digit, the units
// that make a backtracking search give back digits. Prints the time per call; doubling the text should about
// double it.
#include <chrono>
#include <cstdio>
#include <string>

#include "lang/lang_config.h"

namespace {

constexpr int rounds = 5;

double seconds_per_call(const lang::Config& config, const std::string& text) {
  int calls = 0;
  const auto start = std::chrono::steady_clock::now();
  auto elapsed = std::chrono::steady_clock::duration::zero();
  for (; calls < rounds || elapsed < std::chrono::milliseconds(200); ++calls) {
    volatile std::int64_t count = lang::parse_count(config, text, "");
    (void)count;
    elapsed = std::chrono::steady_clock::now() - start;
  }
  return std::chrono::duration<double>(elapsed).count() / calls;
}

}  // namespace

int main() {
  for (const char* unit : {" K", "0K", "1 "}) {
    const lang::Config config = lang::Config::parse(
        std::string(R"({"currentLanguage": "zz", "languages": {"zz": {"numberUnits": {")") + unit + R"(": 1}}}})");
    for (std::size_t digits : {100, 200, 400, 800, 1600, 3200}) {
      // Digits, a point, digits: no unit follows, so every choice of the search is tried.
      const std::string text = std::string(digits / 2, '7') + "." + std::string(digits / 2, '7');
      std::printf("unit \"%s\"  %5zu digits  %10.6f ms per call\n", unit, digits,
                  seconds_per_call(config, text) * 1000);
    }
  }
}
