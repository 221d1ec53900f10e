/*
 * Checks that cdp::with_unpaired_surrogates_replaced repairs browser message text so a strict JSON
 * reader accepts it. Inside JSON strings, lone surrogate escapes and malformed UTF-8 bytes become
 * replacement characters. Valid surrogate pairs, escaped backslashes and quotes, well-formed UTF-8
 * and everything outside strings stay byte for byte. The second test shows the reason:
 * nlohmann::json refuses the raw reply and parses the repaired one.
 */
#include "cdp/json_text.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace {

TEST(BrowserMessageText, UnpairedSurrogatesAndBrokenBytesBecomeReplacementCharacters) {
  struct Case {
    const char* name;
    std::string text;
    std::string repaired;
  };
  const Case cases[] = {
      {"lone high surrogate", R"({"v":"Bob \ud83d"})", R"({"v":"Bob \ufffd"})"},
      {"lone low surrogate, capital hex", R"({"v":"\uDE00x"})", R"({"v":"\ufffdx"})"},
      {"high surrogate before a plain escape", R"({"v":"\ud83d\u0041"})", R"({"v":"\ufffd\u0041"})"},
      {"two high surrogates", R"({"v":"\ud83d\ud83d\ude00"})", R"({"v":"\ufffd\ud83d\ude00"})"},
      {"pair kept", R"({"v":"\ud83d\ude00"})", R"({"v":"\ud83d\ude00"})"},
      {"escaped backslash is no escape", R"({"v":"\\ud83d"})", R"({"v":"\\ud83d"})"},
      {"escaped quote keeps the string open", R"({"v":"\"\ud800"})", R"({"v":"\"\ufffd"})"},
      {"encoded surrogate bytes",
       "{\"v\":\"a\xed\xa0\xbd"
       "b\"}",
       "{\"v\":\"a\xef\xbf\xbd"
       "b\"}"},
      {"stray continuation byte", "{\"v\":\"\x80\"}", "{\"v\":\"\xef\xbf\xbd\"}"},
      {"overlong form", "{\"v\":\"\xc0\xaf\"}", "{\"v\":\"\xef\xbf\xbd\xef\xbf\xbd\"}"},
      {"cut off at the end", "{\"v\":\"\xe2\x82", "{\"v\":\"\xef\xbf\xbd\xef\xbf\xbd"},
      {"well-formed UTF-8 kept", "{\"v\":\"\xe4\xb8\x87 \xf0\x9f\x98\x80\"}",
       "{\"v\":\"\xe4\xb8\x87 \xf0\x9f\x98\x80\"}"},
      {"outside strings nothing changes", R"({"id":1,"result":{}})", R"({"id":1,"result":{}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto repaired = cdp::with_unpaired_surrogates_replaced(c.text);
    EXPECT_EQ(repaired, c.repaired);
  }
}

TEST(BrowserMessageText, ARepairedReplyParses) {
  const std::string reply = R"({"id":7,"result":{"result":{"type":"string","value":"Bob \ud83d!"}}})";
  // With a null callback and allow_exceptions false, parse returns a discarded value instead of
  // throwing, so is_discarded marks a refusal.
  ASSERT_TRUE(nlohmann::json::parse(reply, nullptr, false).is_discarded()) << "the reader refuses it as sent";
  const auto parsed = nlohmann::json::parse(cdp::with_unpaired_surrogates_replaced(reply), nullptr, false);
  ASSERT_FALSE(parsed.is_discarded());
  EXPECT_EQ(parsed["result"]["result"]["value"], "Bob \xef\xbf\xbd!");
}

}  // namespace
