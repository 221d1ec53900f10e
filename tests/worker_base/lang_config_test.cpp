/*
 * Checks the lang module's handling of the language file: count parsing with built-in and
 * per-language units, the fallback chain that picks a language entry, label templates, suspended
 * notices, messages, reading the file with its fallbacks, seeding a home copy, and the module
 * getters that read the file again. Most tests build a Config from JSON text,
 * lang::builtin_config() or Config::object() and compare each lookup with a fixed answer. File
 * tests work in a fresh TempDir and use StdoutCapture to check the exact report lines the reader
 * prints. Cases where an open could block run in a death-test child.
 */
#include "lang/lang_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <limits>
#include <random>
#include <regex>
#include <string>

#include "stdout_capture.h"
#include "temp_dir.h"

namespace {

using lang::Config;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

// The source-directory macro must expand to a string literal, because it is joined to the path by
// literal concatenation.
const char* const kShippedFile = CORVANE_SOURCE_DIR "/worker/lang/config.json";

// Built-in units are tried first, then unit words in any case, then plain digits with commas
// dropped. Results are truncated toward zero and clamp at the int64 maximum. Trace: "1.0005K" is
// 1000.5 and gives 1000. In "1.5.3K" the number "1.5" is followed by a dot rather than a unit, so
// the search moves on and matches "5.3K", giving 5300. "Joined 2020" has no unit and gives its
// digits.
TEST(LangCount, BuiltInUnitsThenLettersThenDigits) {
  struct Case {
    std::string text;
    std::int64_t expected;
  };
  // Full-width and Arabic-Indic digits count as digits, and a no-break space may sit between a
  // number and its unit. Text with no digits, including a lone comma, gives 0.
  const Case cases[] = {
      {"1.5K", 1500},
      {"1.5K Followers", 1500},
      {"  2.5M  ", 2500000},
      {"1.5 K", 1500},
      {"1.5\u00a0K", 1500},
      {"5.K", 5000},
      {"1,234 Following", 1234},
      {"3 million", 3000000},
      {"3 Million", 3000000},
      {"10k", 10000},
      {"1.2b", 1200000000},
      {"1.0005K", 1000},
      {"1.5.3K", 5300},
      {"Joined 2020", 2020},
      {"\uff11\uff12\uff13", 123},
      {"\u0663K", 3000},
      {"99999999999999999999", std::numeric_limits<std::int64_t>::max()},
      {"123456789012345678901234567890K", std::numeric_limits<std::int64_t>::max()},
      {std::string(400, '9') + "K", std::numeric_limits<std::int64_t>::max()},
      {"0." + std::string(400, '0') + "1K", 0},
      {"", 0},
      {"Followers", 0},
      {",", 0},
  };
  // A file holding just "{}" has no units of its own: the letter and digit rules give the same counts.
  for (const Config& config : {lang::builtin_config(), Config::object()}) {
    for (const Case& c : cases) {
      // Each case runs once per config, so the trace names the config as well as the text.
      SCOPED_TRACE(config.dump() + " " + c.text);
      EXPECT_EQ(lang::parse_count(config, c.text, ""), c.expected);
    }
  }
}

// File units from numberUnits are tried in the order the file lists them, and the first one found
// decides. So "2万 3亿" gives 20000 or 300000000 depending on key order. A file unit is matched
// case-sensitively: "3M" misses "m" and falls to the built-in million, while "3m" gives 3×7 = 21.
// Products are truncated toward zero, so 3×2.5 gives 7 and 3×−0.5 gives −1. In "1000K" the unit
// "0K" takes the last zero, so the result is 100×3 = 300.
TEST(LangCount, LanguageUnitsInFileOrderAndCaseSensitive) {
  struct Case {
    const char* name;
    const char* units;
    const char* text;
    std::int64_t expected;
  };
  const Case cases[] = {
      {"ten thousand", R"({"万": 10000, "亿": 100000000})", "1.2万", 12000},
      {"hundred million", R"({"万": 10000, "亿": 100000000})", "3亿", 300000000},
      {"first listed unit wins", R"({"万": 10000, "亿": 100000000})", "2万 3亿", 20000},
      {"first listed unit wins, other order", R"({"亿": 100000000, "万": 10000})", "2万 3亿", 300000000},
      {"case counts for file units", R"({"m": 7})", "3M", 3000000},
      {"lower-case file unit", R"({"m": 7})", "3m", 21},
      {"fractional multiplier", R"({"x": 2.5})", "3x", 7},
      {"negative multiplier truncates toward zero", R"({"x": -0.5})", "3x", -1},
      {"unit that starts with a digit", R"({"0K": 3})", "1000K", 300},
      {"multiplier that is not a number is skipped", R"({"x": "9"})", "4x", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The units object is placed in a single-language file whose current language is "zz", so an
    // empty code selects that entry.
    const Config config = Config::parse(
        std::string(R"({"currentLanguage": "zz", "languages": {"zz": {"numberUnits": )") + c.units + "}}}");
    EXPECT_EQ(lang::parse_count(config, c.text, ""), c.expected);
  }
}

// The count rule is the search (\d+\.?\d*)\s*UNIT of a backtracking regular expression; on ASCII text the
// standard library's ECMAScript search is the reference, whatever the unit begins with.
TEST(LangCount, FileUnitsAgreeWithARegularExpressionSearch) {
  // These units overlap with numbers, dots and spaces. With the empty unit the search matches any
  // bare number.
  const std::string units[] = {"x", " x", "0", "00", "1 ", " ", ".", ".5", "5.0", "0x", ""};
  // Random texts use only characters the rules react to, so overlaps between number, unit and
  // comma come up often.
  const std::string alphabet = "0123456789. ,x";
  // A fixed seed makes every run test the same texts, so any failure reproduces.
  std::mt19937 random(20240611);
  for (const std::string& unit : units) {
    // Dumping the unit as JSON quotes and escapes it, so it can be placed in the file as a key.
    const Config config = Config::parse(R"({"currentLanguage": "zz", "languages": {"zz": {"numberUnits": {)" +
                                        nlohmann::json(unit).dump() + ": 1}}}}");
    // Among the units' characters only the dot is special in the pattern; everything else is
    // matched literally.
    const std::regex unit_search("([0-9]+\\.?[0-9]*)\\s*" + std::regex_replace(unit, std::regex("[.]"), "\\."));
    const std::regex digits_and_commas("[0-9,]+");
    for (int round = 0; round < 3000; ++round) {
      std::string text;
      // The target length is drawn first, from 0 to 13, and characters are appended until the text
      // reaches it.
      for (std::size_t length = random() % 14; text.size() < length;) text += alphabet[random() % alphabet.size()];
      // Expected values come from the text with its leading and trailing spaces removed, while
      // parse_count receives the raw text.
      const auto first = text.find_first_not_of(' ');
      const std::string trimmed =
          first == std::string::npos ? "" : text.substr(first, text.find_last_not_of(' ') + 1 - first);
      std::smatch match;
      std::int64_t expected = 0;
      // A unit match gives the number times the multiplier 1, truncated. Otherwise the first run
      // of digits and commas is read with its commas dropped, and a run of commas alone gives 0.
      if (std::regex_search(trimmed, match, unit_search)) {
        expected = static_cast<std::int64_t>(std::stod(match[1].str()));
      } else if (std::regex_search(trimmed, match, digits_and_commas)) {
        const std::string digits = std::regex_replace(match[0].str(), std::regex(","), "");
        expected = digits.empty() ? 0 : std::stoll(digits);
      }
      SCOPED_TRACE("unit '" + unit + "', text '" + text + "'");
      // ASSERT ends the test at the first mismatch, so one wrong rule cannot flood the log with
      // thousands of failures.
      ASSERT_EQ(lang::parse_count(config, text, ""), expected);
    }
  }
}

// language_entry tries the asked code, or currentLanguage when the code is empty, then
// defaultLanguage, then "en-US". When none of these is found, or languages is not an object, the
// entry has no suspendedText and the marker stays empty.
TEST(LangEntry, FallsBackFromTheCodeToDefaultLanguageToEnglishToNothing) {
  struct Case {
    const char* name;
    const char* config;
    const char* lang;
    const char* expected_marker;  // suspendedText[0] of the chosen entry, empty when none
  };
  const char* const three = R"({"currentLanguage": "fr", "defaultLanguage": "de", "languages": {
      "en-US": {"suspendedText": ["en"]}, "de": {"suspendedText": ["de"]}, "fr": {"suspendedText": ["fr"]}}})";
  const Case cases[] = {
      {"current language", three, "", "fr"},
      {"named language", three, "de", "de"},
      {"unknown code takes defaultLanguage", three, "xx", "de"},
      {"unknown current language takes defaultLanguage",
       R"({"currentLanguage": "xx", "defaultLanguage": "de", "languages": {"de": {"suspendedText": ["de"]}}})", "",
       "de"},
      {"without defaultLanguage, English",
       R"({"currentLanguage": "xx", "languages": {"en-US": {"suspendedText": ["en"]}}})", "", "en"},
      {"defaultLanguage missing from languages, English",
       R"({"defaultLanguage": "de", "languages": {"en-US": {"suspendedText": ["en"]}}})", "xx", "en"},
      {"no usable entry", R"({"languages": {"de": {"suspendedText": ["de"]}}})", "xx", ""},
      {"languages that is not an object", R"({"languages": ["en-US"]})", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Config entry = lang::language_entry(Config::parse(c.config), c.lang);
    // The first suspendedText string shows which entry was chosen.
    const std::string marker = entry.contains("suspendedText") ? entry["suspendedText"][0].get<std::string>() : "";
    EXPECT_EQ(marker, c.expected_marker);
  }
}

// Only top-level keys are read; an empty object gives "en-US".
TEST(LangEntry, CurrentLanguageFromCurrentThenDefaultThenEnglish) {
  EXPECT_EQ(lang::current_language(Config::parse(R"({"currentLanguage": "zh-CN", "defaultLanguage": "de"})")), "zh-CN");
  EXPECT_EQ(lang::current_language(Config::parse(R"({"defaultLanguage": "de"})")), "de");
  EXPECT_EQ(lang::current_language(Config::object()), "en-US");
}

// aria_label takes the template from the chosen entry, otherwise from the file's en-US entry, and
// replaces every {username}. The zh-CN subscribe text is empty and so falls back to English. A key
// missing from both entries gives an empty string.
TEST(LangLabels, TemplatesFallBackToEnglishAndReplaceEveryPlaceholder) {
  const Config config = Config::parse(R"json({"currentLanguage": "zh-CN", "languages": {
      "en-US": {"ariaLabels": {"subscribe": "Subscribe to @{username}", "unfollow": "Unfollow @{username}"}},
      "zh-CN": {"ariaLabels": {"unfollow": "取消跟隨 @{username} ({username})", "subscribe": ""}}}})json");
  struct Case {
    const char* key;
    const char* lang;
    const char* expected;
  };
  const Case cases[] = {
      {"unfollow", "", "取消跟隨 @a_b (a_b)"},
      {"subscribe", "", "Subscribe to @a_b"},
      {"following", "", ""},
      {"unfollow", "en-US", "Unfollow @a_b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " " + c.lang);
    EXPECT_EQ(lang::aria_label(config, c.key, "a_b", c.lang), c.expected);
  }
  // The built-in texts are not a fallback for a file that lacks them.
  EXPECT_EQ(lang::aria_label(Config::object(), "unfollow", "a_b", ""), "");
  // The built-in config carries its own templates, such as the one for following.
  EXPECT_EQ(lang::aria_label(lang::builtin_config(), "following", "a_b", ""), "Following @a_b");
}

// A missing suspendedText, or a missing entry, gives the built-in English notice. A present but
// empty list stays empty, and items that are not strings are dropped.
TEST(LangSuspended, MissingKeyGivesTheBuiltInNotice) {
  const std::vector<std::string> builtin{"This account has been temporarily limited"};
  EXPECT_EQ(lang::suspended_texts(Config::object(), ""), builtin);
  EXPECT_EQ(lang::suspended_texts(Config::parse(R"({"languages": {"en-US": {}}})"), ""), builtin);
  EXPECT_EQ(lang::suspended_texts(Config::parse(R"({"languages": {"en-US": {"suspendedText": []}}})"), ""),
            std::vector<std::string>{});
  EXPECT_EQ(lang::suspended_texts(Config::parse(R"({"languages": {"en-US": {"suspendedText": ["a", 3, "b"]}}})"), ""),
            (std::vector<std::string>{"a", "b"}));
}

// A message comes from the entry, then from the file's en-US entry, then from the built-in
// English. An empty text counts as missing, and an unknown key comes back as the key itself.
TEST(LangMessages, FromTheEntryElseTheFilesEnglishElseTheBuiltInEnglish) {
  const std::string english = "Not signed in to X in this browser: sign in, then run again";
  struct Case {
    const char* name;
    const char* file;
    const char* lang;
    std::string expected;
  };
  const Case cases[] = {
      {"the current language's text", R"({"currentLanguage": "zh-CN", "languages": {"zh-CN": {"messages":
           {"notSignedIn": "未登录"}}, "en-US": {"messages": {"notSignedIn": "Signed out"}}}})",
       "", "未登录"},
      {"the file's English for an entry without it", R"({"currentLanguage": "zh-CN", "languages": {"zh-CN": {},
           "en-US": {"messages": {"notSignedIn": "Signed out"}}}})",
       "", "Signed out"},
      {"an empty text is no text", R"({"languages": {"en-US": {"messages": {"notSignedIn": ""}}}})", "", english},
      {"a file written before messages existed", R"({"languages": {"en-US": {"ariaLabels": {}}}})", "", english},
      {"an empty file", "{}", "", english},
      {"a language asked for by its code", R"({"languages": {"de-DE": {"messages": {"notSignedIn": "Abgemeldet"}}}})",
       "de-DE", "Abgemeldet"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lang::message(Config::parse(c.file), lang::kNotSignedInMessage, c.lang), c.expected);
  }
  EXPECT_EQ(lang::message(lang::builtin_config(), lang::kNotSignedInMessage, ""), english);
  EXPECT_EQ(lang::message(Config::object(), "noSuchMessage", ""), "noSuchMessage");
}

// read_config uses the file when it parses as a JSON object, otherwise the default file, otherwise
// the built-in config. A file that exists but fails to load prints one failure line. A missing
// file, or a broken default file, prints nothing. A leading byte-order mark or a string byte that
// is not UTF-8 counts as a failure.
TEST(LangFile, ReadsTheFileElseTheDefaultFileElseTheBuiltInDefault) {
  struct Case {
    const char* name;
    std::optional<std::string> file;          // none: no file
    std::optional<std::string> default_file;  // none: no default file
    const char* expected_language;
    bool failure_line;
  };
  const std::string default_text = R"({"currentLanguage": "from-default"})";
  const Case cases[] = {
      {"the file", R"({"currentLanguage": "from-file"})", default_text, "from-file", false},
      {"an empty object is used as it is", "{}", default_text, "en-US", false},
      {"no file: the default file", std::nullopt, default_text, "from-default", false},
      {"no file, no default: built-in", std::nullopt, std::nullopt, "en-US", false},
      {"not JSON", "{", default_text, "from-default", true},
      {"byte-order mark", "\xEF\xBB\xBF{\"currentLanguage\": \"from-file\"}", default_text, "from-default", true},
      {"not UTF-8", "{\"currentLanguage\": \"\xff\"}", default_text, "from-default", true},
      {"JSON that is not an object", "[1, 2]", default_text, "from-default", true},
      {"broken default file: built-in, silently", std::nullopt, "{", "en-US", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh folder per case keeps files from leaking into the next case.
    TempDir dir;
    if (c.file) write_file(dir / "lang_config.json", *c.file);
    if (c.default_file) write_file(dir / "default.json", *c.default_file);
    StdoutCapture capture;
    const Config config = lang::read_config(dir / "lang_config.json", dir / "default.json");
    EXPECT_EQ(lang::current_language(config), c.expected_language);
    const std::string expected_start = "[Config] Failed to load " + (dir / "lang_config.json").string() + ": ";
    if (c.failure_line) {
      EXPECT_TRUE(capture.text().starts_with(expected_start)) << capture.text();
      // The only newline is the final character, so the report is a single line.
      EXPECT_EQ(capture.text().find('\n'), capture.text().size() - 1) << capture.text();
    } else {
      EXPECT_EQ(capture.text(), "");
    }
  }
}

// Reading a directory fails, and the report ends with the system error in "(os error N)" form. The
// default path is missing, so the result is the built-in config.
TEST(LangFile, AFolderInPlaceOfTheFileIsReportedWithTheSystemError) {
  TempDir dir;
  std::filesystem::create_directory(dir / "lang_config.json");
  StdoutCapture capture;
  const Config config = lang::read_config(dir / "lang_config.json", dir / "missing.json");
  EXPECT_EQ(config, lang::builtin_config());
  EXPECT_NE(capture.text().find("(os error 21)"), std::string::npos) << capture.text();
}

// Opening a pipe for reading waits for a writer; the lookup must not wait with it.
void read_config_where_a_pipe_is(const std::filesystem::path& dir) {
  // The alarm ends the child after ten seconds if the open blocks, so a hang shows up as a failed
  // exit instead of a stuck run.
  alarm(10);
  // Exit 90 marks a failed mkfifo, which is distinct from the 0 the test expects.
  if (mkfifo((dir / "lang_config.json").c_str(), 0600) != 0) std::_Exit(90);
  StdoutCapture capture;
  const Config config = lang::read_config(dir / "lang_config.json", dir / "missing.json");
  // The outcome goes to standard error because standard output is captured and EXPECT_EXIT matches
  // its pattern against standard error.
  std::cerr << (config == lang::builtin_config() ? "built-in default after " : "other after ") << capture.text()
            << std::endl;
  // _Exit ends the child without running destructors or test teardown.
  std::_Exit(0);
}

TEST(LangFileDeathTest, APipeInPlaceOfTheFileIsReportedWithoutWaiting) {
  // The threadsafe style starts the child by running the test binary again rather than forking the
  // current process in place.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir dir;
  EXPECT_EXIT(read_config_where_a_pipe_is(dir.path()), testing::ExitedWithCode(0),
              "built-in default after \\[Config\\] Failed to load .*lang_config.json: ");
}

TEST(LangFile, ShippedDefaultFileHoldsEnglishAndChinese) {
  // An empty user path leaves the shipped file, given as the default, as the source read.
  const Config config = lang::read_config({}, kShippedFile);
  // If the config differed only by falling back to built-in, the later checks would not prove the
  // shipped file was read.
  ASSERT_NE(config, lang::builtin_config());
  EXPECT_EQ(lang::current_language(config), "en-US");
  EXPECT_EQ(lang::aria_label(config, "unfollow", "x", "zh-CN"), "取消跟隨 @x");
  EXPECT_EQ(lang::aria_label(config, "subscribe", "x", ""), "Subscribe to @x");
  // zh-CN's numberUnits turns this into 3.4×10000 = 34000.
  EXPECT_EQ(lang::parse_count(config, "3.4万", "zh-CN"), 34000);
  EXPECT_EQ(lang::parse_count(config, "1.2B", ""), 1200000000);
  EXPECT_EQ(lang::suspended_texts(config, "zh-CN").front(), "此账户已被暂时限制");
  EXPECT_EQ(lang::message(config, lang::kNotSignedInMessage, ""),
            "Not signed in to X in this browser: sign in, then run again");
  EXPECT_EQ(lang::message(config, lang::kNotSignedInMessage, "zh-CN"), "此浏览器未登录 X：请先登录，然后再运行");
}

// prepare_home_config_file returns the path under the home folder and copies the default file
// there only when no copy exists, printing two lines when it copies. A second call leaves the
// edited copy untouched and prints nothing.
TEST(LangFile, HomeFileIsSeededFromTheDefaultFileOnce) {
  TempDir dir;
  const auto default_file = dir / "default.json";
  write_file(default_file, R"({"currentLanguage": "seeded"})");
  const auto expected_file = dir / "home" / ".brantel" / "lang_config.json";
  {
    StdoutCapture capture;
    EXPECT_EQ(lang::prepare_home_config_file(dir / "home", default_file), expected_file);
    EXPECT_EQ(capture.text(), "[Config] Extracted default config to: " + expected_file.string() +
                                  "\n[Config] You can edit this file to customize language settings\n");
  }
  EXPECT_EQ(read_file(expected_file), R"({"currentLanguage": "seeded"})");
  write_file(expected_file, R"({"currentLanguage": "edited"})");
  {
    StdoutCapture capture;
    EXPECT_EQ(lang::prepare_home_config_file(dir / "home", default_file), expected_file);
    EXPECT_EQ(capture.text(), "");
  }
  EXPECT_EQ(read_file(expected_file), R"({"currentLanguage": "edited"})");
}

TEST(LangFile, FailedSeedingIsToldAndTheRunGoesOn) {
  TempDir dir;
  write_file(dir / "default.json", "{}");
  // A plain file where the home folder should be makes creating the folder fail.
  write_file(dir / "home", "a file where the home folder should be");
  StdoutCapture capture;
  // The call returns normally; only the printed line reports the failure and its system error.
  lang::prepare_home_config_file(dir / "home", dir / "default.json");
  EXPECT_TRUE(capture.text().starts_with("[Config] Failed to extract config: ")) << capture.text();
  EXPECT_NE(capture.text().find("(os error "), std::string::npos) << capture.text();
}

// init_config puts lang_config.json beside the database path. Each getter reads the file again, so
// a write between calls takes effect at once. A broken file falls back to the built-in config and
// prints one report line per lookup.
TEST(LangModule, FileBesideTheDatabaseIsReadAgainOnEveryLookup) {
  TempDir dir;
  lang::init_config((dir / "brantel.db").string());
  // This test program ships no default file, so without a language file the built-in default answers.
  EXPECT_EQ(lang::get_current_language(), "en-US");
  EXPECT_EQ(lang::get_unfollow_aria_label("amy"), "Unfollow @amy");
  EXPECT_EQ(lang::parse_count_number("12K"), 12000);

  write_file(dir / "lang_config.json", R"({"currentLanguage": "zh-CN", "languages": {"zh-CN": {
      "ariaLabels": {"subscribe": "訂閱 至 @{username}", "unfollow": "取消跟隨 @{username}",
                     "following": "正在跟隨 @{username}"},
      "suspendedText": ["此账户已被暂时限制"], "numberUnits": {"万": 10000}}}})");
  EXPECT_EQ(lang::get_current_language(), "zh-CN");
  EXPECT_EQ(lang::get_language_config().at("suspendedText")[0], "此账户已被暂时限制");
  EXPECT_EQ(lang::get_subscribe_aria_label("amy"), "訂閱 至 @amy");
  EXPECT_EQ(lang::get_unfollow_aria_label("amy", "zh-CN"), "取消跟隨 @amy");
  EXPECT_EQ(lang::get_following_aria_label("amy"), "正在跟隨 @amy");
  EXPECT_EQ(lang::get_suspended_texts(), std::vector<std::string>{"此账户已被暂时限制"});
  EXPECT_EQ(lang::parse_count_number("2万"), 20000);

  write_file(dir / "lang_config.json", "not json");
  StdoutCapture capture;
  // With the file broken, "万" is no longer a unit, so "2万" gives its digits, 2.
  EXPECT_EQ(lang::parse_count_number("2万"), 2);
  EXPECT_EQ(lang::get_current_language(), "en-US");
  EXPECT_EQ(capture.text().find("[Config] Failed to load " + (dir / "lang_config.json").string()), 0u);
  // Two lookups after the break give two failure lines, the second one after a newline.
  EXPECT_NE(capture.text().find("\n[Config] Failed to load "), std::string::npos) << "one line per lookup";
}

TEST(LangModule, WithoutADatabasePathTheFileLivesInTheHomeFolder) {
  TempDir dir;
  // HOME is overwritten for the rest of this process so that init_config("") picks the temporary
  // folder and creates its config folder there.
  setenv("HOME", dir.path().c_str(), 1);
  lang::init_config("");
  EXPECT_TRUE(std::filesystem::is_directory(dir / ".brantel"));
  write_file(dir / ".brantel" / "lang_config.json", R"({"currentLanguage": "home"})");
  EXPECT_EQ(lang::get_current_language(), "home");
}

}  // namespace
