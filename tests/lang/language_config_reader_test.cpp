/*
 * Checks what parse_language_config accepts from the text of a language file and what it fills in.
 * Every unusable input must be rejected; each usable one is parsed, and its case's check inspects
 * the resulting fields. with_entry wraps one entry under the code xx in an otherwise valid root,
 * so a case varies only that entry, and entry_xx reads it back.
 */
#include <gtest/gtest.h>

#include <functional>

#include "lang/language_config.h"

namespace {

// The smallest usable root: the three required keys and no languages.
const std::string root_only = R"({"current_language": "en-US", "default_language": "en-US", "languages": {}})";

// A root holding one entry "xx" with the given members.
std::string with_entry(const std::string& entry) {
  // The parser does not need current_language to have an entry, as root_only shows, so the code xx
  // is a choice, not a requirement.
  return R"({"current_language": "xx", "default_language": "en-US", "languages": {"xx": )" + entry + "}}";
}

// at throws if the entry is missing, which fails the calling test.
const LanguageEntry& entry_xx(const LanguageConfig& config) { return config.languages.at("xx"); }

TEST(LanguageConfigReaderTest, UnusableTexts) {
  struct Case {
    const char* name;
    std::string text;
  };
  // The input must be exactly one JSON value with only space, tab, CR or LF around it. A duplicate
  // key in a record is rejected, although duplicates in maps are accepted. Numbers in number_units
  // must be integers that fit in 64 bits. An array may stand in for a record only with the members
  // in order and none to spare.
  const Case cases[] = {
      {"not UTF-8 inside a text", with_entry("{\"name\": \"\xC3\x28\"}")},
      {"overlong UTF-8", with_entry("{\"name\": \"\xC0\xAF\"}")},
      {"lone surrogate escape", with_entry(R"({"name": "\ud800"})")},
      {"empty text", ""},
      {"only white space", " \t\r\n"},
      {"text after the value", root_only + " x"},
      {"second value", root_only + root_only},
      {"byte-order mark", "\xEF\xBB\xBF" + root_only},
      {"form feed is not white space", root_only + "\f"},
      {"NUL byte after the value", root_only + std::string(1, '\0')},
      {"NUL byte and text after the value", root_only + std::string(1, '\0') + "x"},
      {"root is not an object", "[1]"},
      {"root is a string", "\"en-US\""},
      {"languages missing", R"({"current_language": "en-US", "default_language": "en-US"})"},
      {"default_language missing", R"({"current_language": "en-US", "languages": {}})"},
      {"entry without name", with_entry(R"({"aria_labels": {}})")},
      {"current_language twice", R"({"current_language": "a", "current_language": "b", "default_language": "a",
                                      "languages": {}})"},
      {"name twice", with_entry(R"({"name": "a", "name": "b"})")},
      {"db_error twice", with_entry(R"({"name": "a", "backend_messages": {"db_error": "x", "db_error": "y"}})")},
      {"null text", R"({"current_language": null, "default_language": "en-US", "languages": {}})"},
      {"null map", with_entry(R"({"name": "a", "aria_labels": null})")},
      {"number as text", with_entry(R"({"name": 1})")},
      {"list of non-texts", with_entry(R"({"name": "a", "suspended_text": ["x", 2]})")},
      {"text instead of list", with_entry(R"({"name": "a", "suspended_text": "x"})")},
      {"map value not text", with_entry(R"({"name": "a", "aria_labels": {"k": 1}})")},
      {"entry not an object", with_entry(R"("English")")},
      {"backend_messages not an object", with_entry(R"({"name": "a", "backend_messages": "x"})")},
      {"unit with a fraction", with_entry(R"({"name": "a", "number_units": {"K": 1.5}})")},
      {"unit with an exponent", with_entry(R"({"name": "a", "number_units": {"K": 1e3}})")},
      {"unit above 64 bits", with_entry(R"({"name": "a", "number_units": {"K": 9223372036854775808}})")},
      {"unit far above 64 bits", with_entry(R"({"name": "a", "number_units": {"K": 99999999999999999999999}})")},
      {"unit below 64 bits", with_entry(R"({"name": "a", "number_units": {"K": -9223372036854775809}})")},
      {"unit as text", with_entry(R"({"name": "a", "number_units": {"K": "1000"}})")},
      {"unit as boolean", with_entry(R"({"name": "a", "number_units": {"K": true}})")},
      {"record array with a surplus element", R"(["en-US", "en-US", {}, 4])"},
      {"record array missing a required member", R"(["en-US", "en-US"])"},
      {"entry array without name", with_entry("[]")},
      {"map given as an array", R"({"current_language": "a", "default_language": "a", "languages": []})"},
      {"a comment", "/* c */" + root_only},
      {"trailing comma", R"({"current_language": "a", "default_language": "a", "languages": {},})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(parse_language_config(c.text));
  }
}

TEST(LanguageConfigReaderTest, UsableTextsAndWhatTheyHold) {
  struct Case {
    const char* name;
    std::string text;
    std::function<void(const LanguageConfig&)> check;
  };
  // In the positional form the root members are current_language, default_language, languages, and
  // the entry members are name, aria_labels, suspended_text, number_units, backend_messages;
  // trailing members left off take their defaults.
  const Case cases[] = {
      {"only the root keys", " \r\n\t" + root_only + "\n\t \r",
       [](const LanguageConfig& config) {
         EXPECT_EQ(config.current_language, "en-US");
         EXPECT_EQ(config.default_language, "en-US");
         EXPECT_TRUE(config.languages.empty());
       }},
      {"entry with only a name", with_entry(R"({"name": "X"})"),
       [](const LanguageConfig& config) { EXPECT_EQ(entry_xx(config), LanguageEntry{.name = "X"}); }},
      {"one back-end message", with_entry(R"({"name": "X", "backend_messages": {"db_error": "DB!"}})"),
       [](const LanguageConfig& config) {
         BackendMessages expected;
         expected.db_error = "DB!";
         EXPECT_EQ(entry_xx(config).backend_messages, expected);
       }},
      {"later duplicate in a map wins",
       with_entry(R"({"name": "X", "number_units": {"K": 1, "K": 1000}, "aria_labels": {"a": "1", "a": "2"}})"),
       [](const LanguageConfig& config) {
         // In maps, including languages, the last of duplicate keys wins, unlike records, where a
         // duplicate makes the text unusable.
         EXPECT_EQ(entry_xx(config).number_units, (std::map<std::string, std::int64_t>{{"K", 1000}}));
         EXPECT_EQ(entry_xx(config).aria_labels, (std::map<std::string, std::string>{{"a", "2"}}));
       }},
      {"later duplicate language wins",
       R"({"current_language": "a", "default_language": "a", "languages": {"a": {"name": "1"}, "a": {"name": "2"}}})",
       [](const LanguageConfig& config) { EXPECT_EQ(config.languages.at("a").name, "2"); }},
      {"units at the edges of 64 bits",
       with_entry(R"({"name": "X", "number_units": {"neg": -5, "min": -9223372036854775808,
                                                     "max": 9223372036854775807, "zero": 0}})"),
       [](const LanguageConfig& config) {
         // Both limits of int64 are accepted; the unusable cases show that one past either limit
         // is rejected.
         std::map<std::string, std::int64_t> expected = {
             {"neg", -5}, {"min", INT64_MIN}, {"max", INT64_MAX}, {"zero", 0}};
         EXPECT_EQ(entry_xx(config).number_units, expected);
       }},
      {"unknown keys at every level skipped",
       R"({"x": [1, {"y": null}], "current_language": "xx", "default_language": "en-US", "languages":
          {"xx": {"name": "X", "extra": {"deep": [[[[[[1]]]]]]}, "backend_messages": {"db_err": 5, "db_error": "D"}}},
          "current_language_": 1})",
       [](const LanguageConfig& config) {
         // Unknown keys of any type are skipped at every level, including one with a wrong-typed
         // value beside db_error.
         EXPECT_EQ(entry_xx(config).name, "X");
         EXPECT_EQ(entry_xx(config).backend_messages.db_error, "D");
       }},
      {"records given as arrays", R"(["xx", "en-US", {"xx": ["X", {"k": "v"}, ["s"], {"K": 1000}, ["D", "E"]]}])",
       [](const LanguageConfig& config) {
         const auto& entry = entry_xx(config);
         EXPECT_EQ(config.current_language, "xx");
         EXPECT_EQ(entry.aria_labels, (std::map<std::string, std::string>{{"k", "v"}}));
         EXPECT_EQ(entry.suspended_text, std::vector<std::string>{"s"});
         EXPECT_EQ(entry.number_units, (std::map<std::string, std::int64_t>{{"K", 1000}}));
         EXPECT_EQ(entry.backend_messages.db_error, "D");
         EXPECT_EQ(entry.backend_messages.exec_failed, "E");
         // Back-end messages given as an array fill db_error, then exec_failed, by position; the
         // rest keep their English defaults.
         EXPECT_EQ(entry.backend_messages.stdout_error, "Failed to get stdout");
       }},
      {"entry array with only the name", with_entry(R"(["X"])"),
       [](const LanguageConfig& config) { EXPECT_EQ(entry_xx(config), LanguageEntry{.name = "X"}); }},
      {"escapes and non-ASCII texts", with_entry(R"({"name": "\u7b80\"\\\/\n", "suspended_text": ["ä", ""]})"),
       [](const LanguageConfig& config) {
         // Escapes are decoded, and an empty text inside a list is kept.
         EXPECT_EQ(entry_xx(config).name, "简\"\\/\n");
         EXPECT_EQ(entry_xx(config).suspended_text, (std::vector<std::string>{"ä", ""}));
       }},
      {"deep nesting in an unknown key",
       with_entry(R"({"name": "X", "junk": )" + std::string(100000, '[') + std::string(100000, ']') + "}"),
       [](const LanguageConfig& config) { EXPECT_EQ(entry_xx(config).name, "X"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The deep-nesting case skips a value 100000 brackets deep, and the test expects a normal
    // result there rather than a failure from depth.
    auto config = parse_language_config(c.text);
    ASSERT_TRUE(config) << config.error();
    c.check(*config);
  }
}

// Keys are compared byte for byte: optional keys with the wrong case or padding are skipped as
// unknown, but a required key with the wrong case counts as missing and makes the text unusable.
TEST(LanguageConfigReaderTest, KeysMatchExactly) {
  const auto config = parse_language_config(
      with_entry(R"({"Name": "wrong", "name": "X", "backend_messages": {"DB_ERROR": "no", "db_error ": "no"}})"));
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(entry_xx(*config), LanguageEntry{.name = "X"});
  EXPECT_FALSE(parse_language_config(R"({"Current_language": "a", "default_language": "a", "languages": {}})"));
}

}  // namespace
