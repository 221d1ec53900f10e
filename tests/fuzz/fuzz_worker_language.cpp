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
  const auto file = fuzzing::scratch_folder() / "lang_config.json";
  fuzzing::write_file(file, reinterpret_cast<const char*>(data), size);

  // Every lookup of the run reads the file again, so each goes through the file once ...
  (void)lang::get_current_language();
  (void)lang::get_language_config();
  check_label(lang::get_subscribe_aria_label(handle));
  check_label(lang::get_unfollow_aria_label(handle));
  check_label(lang::get_following_aria_label(handle));
  (void)lang::get_suspended_texts();
  (void)lang::parse_count_number("1.5K");
  (void)lang::get_message(lang::kNotSignedInMessage);

  // ... and the same rules run on what was read for more languages and texts.
  const lang::Config config = lang::read_config(file, {});
  const std::string current = lang::current_language(config);
  for (std::string_view code : {std::string_view(), std::string_view(current), std::string_view("en-US"),
                                std::string_view("zh-CN"), std::string_view("xx")}) {
    (void)lang::language_entry(config, code);
    for (std::string_view key : {"subscribe", "unfollow", "following", "bogus"})
      check_label(lang::aria_label(config, key, handle, code));
    (void)lang::suspended_texts(config, code);
    if (lang::message(config, lang::kNotSignedInMessage, code).empty())
      fuzzing::fail("the not-signed-in message is empty for %.*s", static_cast<int>(code.size()), code.data());
    for (std::string_view count : {"1.5K", "1,234 Following", "3 million", "12万", "", ","})
      (void)lang::parse_count(config, count, code);
  }
  return 0;
}
