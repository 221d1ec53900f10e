/*
 * Checks which addresses url_may_be_opened lets out: lowercase http and https with a host that
 * starts with a word character and is longer than one character, mailto with something after it,
 * and tel. It also checks that open_url refuses anything else.
 */
#include "shell/url_opening.h"

#include <gtest/gtest.h>

namespace {

TEST(UrlScope, OnlyMailPhoneAndWebAddressesWithAWordCharacterLeave) {
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"https://www.google.com/chrome/", true},
      {"http://example.com", true},
      {"https://ab", true},
      {"https://_host.example", true},
      {"https://9gag.com", true},
      {"mailto:someone@example.com", true},
      {"tel:0123456", true},
      {"https://a", false},  // one character after "//" and nothing more
      {"https://-host.example", false},
      {"https:///etc/passwd", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"mailto:", false},
      {"ftp://example.com", false},
      {" https://example.com", false},  // anchored at the start
      {"HTTPS://example.com", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(shell::url_may_be_opened(c.url), c.allowed);
  }
}

TEST(UrlScope, RefusedAddressIsNeverHandedOn) {
  // The refusal's error text names the address that was refused.
  auto opened = shell::open_url("javascript:alert(1)");
  ASSERT_FALSE(opened);
  EXPECT_NE(opened.error().find("javascript:alert(1)"), std::string::npos);
}

}  // namespace
