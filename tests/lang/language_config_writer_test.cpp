/*
 * Checks the language config writer against exact expected text: member order, two-space
 * indentation, string escaping and compact empty members. It also checks that parsing the written
 * text gives back an equal config. The built-in config's content is pinned, and both the shipped
 * source file and its copy in the build tree must match it. Writing the default file must create
 * missing folders, replace older content whole, and leave a path that runs through a regular file
 * untouched.
 */
#include <gtest/gtest.h>

#include "lang/language_config.h"
#include "temp_dir.h"

using testing_support::TempDir;

namespace {

TEST(LanguageConfigWriterTest, LayoutOrderAndEscapesAreExact) {
  LanguageEntry entry{.name = std::string("q\"b\\s\b\t\n\f\r\x01\x1f", 12) + std::string(1, '\0') + "\x7f/é简",
                      .aria_labels = {{"k", "v"}},
                      .suspended_text = {"s"},
                      .number_units = {{"K", -5}},
                      .backend_messages = {}};
  // Only one backend message is set, yet the expected text shows every other field still written,
  // with its default English text, in a fixed order.
  entry.backend_messages.db_error = "数据库";
  LanguageConfig config{.current_language = "en-US", .default_language = "zh-CN", .languages = {{"xx", entry}}};

  const std::string expected = R"({
  "current_language": "en-US",
  "default_language": "zh-CN",
  "languages": {
    "xx": {
      "name": "q\"b\\s\b\t\n\f\r\u0001\u001f\u0000)"
                               "\x7f"
                               R"(/é简",
      "aria_labels": {
        "k": "v"
      },
      "suspended_text": [
        "s"
      ],
      "number_units": {
        "K": -5
      },
      "backend_messages": {
        "db_error": "数据库",
        "exec_failed": "Execution failed",
        "stdout_error": "Failed to get stdout",
        "stderr_error": "Failed to get stderr",
        "wait_failed": "Wait process failed",
        "read_error": "Read output error",
        "collect_complete": "Collection complete",
        "collect_failed": "Collection failed",
        "check_complete": "Check complete",
        "check_failed": "Check failed",
        "unfollow_complete": "Unfollow complete",
        "unfollow_failed": "Unfollow failed",
        "recheck_complete": "Recheck complete",
        "recheck_failed": "Recheck failed",
        "auto_unfollow_complete": "Auto unfollow complete",
        "auto_unfollow_failed": "Auto unfollow failed",
        "pause_file_write_error": "Failed to write pause file",
        "pause_file_delete_error": "Failed to delete pause file",
        "stop_file_write_error": "Failed to write stop file",
        "confirm_file_write_error": "Failed to write confirm file",
        "brantel_not_found": "brantel not found. Please reinstall.",
        "brantel_not_found_reinstall": "brantel not found. Please reinstall."
      }
    }
  }
})";
  auto text = language_config_to_json(config);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, expected);
  // Parsing the exact output must give an equal config, the NUL and DEL characters included.
  auto back = parse_language_config(*text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, config);
}

TEST(LanguageConfigWriterTest, EmptyMembersAreWrittenCompactly) {
  LanguageConfig config{.current_language = "a", .default_language = "b", .languages = {}};
  // A config with no languages writes its empty map as {} after the key, not opened over two
  // lines.
  EXPECT_EQ(language_config_to_json(config).value(),
            "{\n  \"current_language\": \"a\",\n  \"default_language\": \"b\",\n  \"languages\": {}\n}");
  // A language with only a name shows that empty maps and arrays are written as {} and [] in
  // place.
  config.languages["x"] = LanguageEntry{.name = "X"};
  auto text = language_config_to_json(config).value();
  EXPECT_NE(text.find("\"aria_labels\": {},\n      \"suspended_text\": [],\n      \"number_units\": {},\n"),
            std::string::npos)
      << text;
}

TEST(LanguageConfigWriterTest, BuiltInContentHasTheTwoLanguagesAndSurvivesARoundTrip) {
  const LanguageConfig builtin = builtin_language_config();
  EXPECT_EQ(builtin.current_language, "en-US");
  EXPECT_EQ(builtin.default_language, "en-US");
  ASSERT_EQ(builtin.languages.size(), 2u);
  const auto& english = builtin.languages.at("en-US");
  const auto& chinese = builtin.languages.at("zh-CN");
  // The English messages equal those of a default-constructed BackendMessages.
  EXPECT_EQ(english.backend_messages, BackendMessages{});
  EXPECT_EQ(english.aria_labels.at("subscribe"), "Subscribe to @{username}");
  EXPECT_EQ(english.number_units,
            (std::map<std::string, std::int64_t>{{"K", 1000}, {"M", 1000000}, {"B", 1000000000}}));
  EXPECT_EQ(chinese.name, "简体中文");
  EXPECT_EQ(chinese.aria_labels, (std::map<std::string, std::string>{{"subscribe", "訂閱 至 @{username}"},
                                                                     {"unfollow", "取消跟隨 @{username}"},
                                                                     {"following", "正在跟隨 @{username}"}}));
  EXPECT_EQ(chinese.suspended_text, (std::vector<std::string>{"此账户已被暂时限制", "账户已被暂时限制"}));
  EXPECT_EQ(chinese.number_units, (std::map<std::string, std::int64_t>{{"万", 10000}, {"亿", 100000000}}));
  EXPECT_EQ(chinese.backend_messages.db_error, "数据库错误");
  EXPECT_EQ(chinese.backend_messages.brantel_not_found, "未找到 brantel，请重新安装。");
  EXPECT_EQ(chinese.backend_messages.brantel_not_found_reinstall, "未找到 brantel，请重新安装。");
  // Walks every key and member pointer in kBackendMessageKeys, so a Chinese message left equal to
  // the English one is reported by its key.
  for (const auto& [key, member] : kBackendMessageKeys) {
    SCOPED_TRACE(std::string(key));
    EXPECT_NE(chinese.backend_messages.*member, english.backend_messages.*member);
  }

  // The full built-in content must also survive writing and parsing unchanged.
  auto text = language_config_to_json(builtin);
  ASSERT_TRUE(text) << text.error();
  auto back = parse_language_config(*text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, builtin);
}

TEST(LanguageConfigWriterTest, ShippedDefaultFileIsTheBuiltInContent) {
  // The file in the source tree must parse to exactly the built-in config, and the copy in bin
  // must match it byte for byte.
  auto shipped = parse_language_config(testing_support::read_file(CORVANE_SOURCE_DIR "/src/lang/config.json"));
  ASSERT_TRUE(shipped) << shipped.error();
  EXPECT_EQ(*shipped, builtin_language_config());
  EXPECT_EQ(testing_support::read_file(CORVANE_BINARY_DIR "/bin/lang/config.json"),
            testing_support::read_file(CORVANE_SOURCE_DIR "/src/lang/config.json"));
}

TEST(LanguageConfigWriterTest, DefaultFileIsWrittenWithItsFolders) {
  TempDir dir;
  auto path = dir / "a" / "b" / "lang_config.json";
  // Two missing levels of folders are created before the file is written.
  write_default_language_config(path);
  EXPECT_EQ(testing_support::read_file(path), language_config_to_json(builtin_language_config()).value());

  // A longer existing file is replaced whole, with no tail of the old content left behind.
  testing_support::write_file(path, "old and longer than nothing");
  write_default_language_config(path);
  EXPECT_EQ(testing_support::read_file(path), language_config_to_json(builtin_language_config()).value());

  // A regular file stands where a folder is needed; the call must neither throw nor change that
  // file.
  testing_support::write_file(dir / "file", "x");
  write_default_language_config(dir / "file" / "lang_config.json");
  EXPECT_EQ(testing_support::read_file(dir / "file"), "x");
}

}  // namespace
