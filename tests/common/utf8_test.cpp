/*
 * Feeds utf8::is_valid well-formed text and each kind of ill-formed sequence. The ill-formed kinds
 * are lone continuation bytes, overlong forms, surrogates, values above U+10FFFF, lead bytes
 * beyond F4, and truncation.
 */
#include "common/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Utf8, AcceptsWellFormedTextAndRejectsEveryIllFormedKind) {
  struct Case {
    const char* name;
    std::string text;
    bool valid;
  };
  // Some cases are built around eight-byte ASCII runs, with a multibyte character right after one
  // and a truncated sequence inside one. These check that a validator reading several bytes at a
  // time still finds them.
  const Case cases[] = {
      {"empty", "", true},
      {"ASCII longer than one word", "abcdefghijklmnopqrstuvwxyz", true},
      {"two, three and four bytes", "\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80", true},
      {"highest code point", "\xf4\x8f\xbf\xbf", true},
      {"multibyte after eight ASCII bytes", "abcdefgh\xc3\xa9", true},
      {"lone continuation byte", "\x80", false},
      {"overlong two-byte slash", "\xc0\xaf", false},
      {"overlong three-byte", "\xe0\x80\xaf", false},
      {"overlong four-byte", "\xf0\x80\x80\xaf", false},
      {"UTF-16 surrogate", "\xed\xa0\x80", false},
      {"above U+10FFFF", "\xf4\x90\x80\x80", false},
      {"lead byte beyond F4", "\xf5\x80\x80\x80", false},
      {"truncated at the end", "abc\xe4\xb8", false},
      {"truncated inside a word",
       "abcdefg\xe4"
       "bcdefgh",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(utf8::is_valid(c.text), c.valid);
  }
}

}  // namespace
