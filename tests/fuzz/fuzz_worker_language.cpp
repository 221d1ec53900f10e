// The worker's language file as a user may leave it beside the database: whatever it holds,
// every lookup answers (falling back as far as it must) and never throws.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "lang/lang_config.h"

namespace {

constexpr std::string_view handle = "alice_01";

void check_label(const std::string& label) {
  if (label.find("{username}") != std::string::npos) fuzzing::fail("a label keeps its placeholder: %s", label.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzing::silence_standard_output();
  lang::init_config((fuzzing::scratch_folder() / "brantel.db").string());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzing::write_file(fuzzing::scratch_folder() / "lang_config.json", reinterpret_cast<const char*>(data), size);

  const std::string current = lang::get_current_language();
  for (std::string_view code : {std::string_view(), std::string_view(current), std::string_view("en-US"),
                                std::string_view("zh-CN"), std::string_view("xx")}) {
    (void)lang::get_language_config(code);
    check_label(lang::get_subscribe_aria_label(handle, code));
    check_label(lang::get_unfollow_aria_label(handle, code));
    check_label(lang::get_following_aria_label(handle, code));
    check_label(lang::get_aria_label("bogus", handle, code));
    (void)lang::get_suspended_texts(code);
    for (std::string_view count : {"1.5K", "1,234 Following", "3 million", "12万", "", ","})
      (void)lang::parse_count_number(count, code);
  }
  return 0;
}
