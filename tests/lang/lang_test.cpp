/*
 * Exercises the process-wide language configuration: where the user file lives, how loading
 * chooses between the user file, the default file beside the program and the built-in content, and
 * how switching language rewrites the user file. Each fixture test points LOCALAPPDATA at a fresh
 * temporary folder, so user_file is the path the code resolves, and it puts the folder variables
 * back afterwards. Loaded state is shared by all tests in the process, so a test loads or switches
 * before it checks lookups; the one test that needs an untouched state runs in a child process.
 * WithoutAccessOverride keeps permission cases meaningful under root, and without_blocking bounds
 * the FIFO cases in time.
 */
#include "lang/lang.h"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <thread>

#include "temp_dir.h"

using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

// Root writes through file modes; this takes that power out of the effective set for one scope,
// so a read-only file is read-only for the code under test whoever runs the suite.
class WithoutAccessOverride {
 public:
  // Version 3 of the header with pid 0 addresses the calling thread and fills two data words, for
  // bits 0 to 31 and 32 to 63; both bits cleared here are below 32, so only the first word
  // changes. Capabilities are per thread, so the lowered set covers only code run on this thread.
  WithoutAccessOverride() {
    syscall(SYS_capget, &header_, saved_);
    __user_cap_data_struct lowered[2];
    std::memcpy(lowered, saved_, sizeof lowered);
    lowered[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    syscall(SYS_capset, &header_, lowered);
  }
  // Restores exactly the sets read in the constructor, so later tests run with the access they
  // started with.
  ~WithoutAccessOverride() { syscall(SYS_capset, &header_, saved_); }

 private:
  __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2]{};
};

// The exact bytes the code is expected to write when it falls back to the built-in content;
// value() throws at start-up if that content cannot be serialized.
const std::string builtin_text = language_config_to_json(builtin_language_config()).value();

// A usable file that no rewrite would produce: compact, with a key the format does not know.
const std::string chinese_text =
    R"({"current_language":"zh-CN","default_language":"en-US","extra":1,)"
    R"("languages":{"zh-CN":{"name":"中文","backend_messages":{"db_error":"数据库错误"}}}})";

// Valid JSON, but without default_language and languages, which the reader rejects.
const std::string unusable_text = R"({"current_language": "en-US"})";

// An absent value unsets the variable rather than setting it empty, so a case can make the folder
// choice fall through to the next variable.
void set_variable(const char* name, const std::optional<std::string>& value) {
  if (value)
    setenv(name, value->c_str(), 1);
  else
    unsetenv(name);
}

// Every test gets its own local application-data folder; the variables that choose it are put
// back afterwards.
class LangTest : public testing::Test {
 protected:
  // SetUp and TearDown pair saved values with names by index, so both loops rely on this one
  // order.
  static constexpr const char* folder_variables[] = {"LOCALAPPDATA", "XDG_DATA_HOME", "HOME", "APPDATA",
                                                     "XDG_CONFIG_HOME"};
  // Only LOCALAPPDATA is set; the path test shows it is consulted first, so user_file is the file
  // the code uses whatever the other variables hold.
  void SetUp() override {
    for (const char* name : folder_variables) {
      const char* old = getenv(name);
      old_values_.emplace_back(old ? std::optional<std::string>(old) : std::nullopt);
    }
    setenv("LOCALAPPDATA", (dir / "local").c_str(), 1);
  }
  void TearDown() override {
    for (size_t i = 0; i < std::size(folder_variables); ++i) set_variable(folder_variables[i], old_values_[i]);
  }

  TempDir dir;
  std::filesystem::path user_file = dir / "local" / ".brantel" / "lang_config.json";
  // The code does not find this file by itself: tests pass it to load_language_config, and most
  // never create it.
  std::filesystem::path default_file = dir / "app" / "lang" / "config.json";

 private:
  std::vector<std::optional<std::string>> old_values_;
};

TEST(LangBeforeLoadTest, LookupGivesEnglishDefaults) {
  // The threadsafe style runs the test binary again in the child, so the statement sees a process
  // in which nothing has loaded a configuration yet; the exit code carries the result back to the
  // parent.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A fresh process, so that no other test has loaded a configuration yet.
  EXPECT_EXIT(
      {
        bool english = get_backend_message("db_error") == "Database error" && get_current_language() == "en-US";
        std::exit(english ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

// Each case unsets the variables ranked above the one it expects, so the table reads as the
// precedence order from first choice to last.
TEST_F(LangTest, UserFileLivesUnderLocalAppDataThenRoamingThenTheWorkingFolder) {
  const std::string root = dir.path().string();
  struct Case {
    const char* name;
    std::optional<std::string> local_app_data, xdg_data_home, home, app_data;
    std::filesystem::path base;
  };
  const Case cases[] = {
      {"LOCALAPPDATA", root + "/local", root + "/xdg", root + "/home", root + "/roaming", dir / "local"},
      {"XDG data folder", std::nullopt, root + "/xdg", root + "/home", root + "/roaming", dir / "xdg"},
      {"HOME/.local/share", std::nullopt, std::nullopt, root + "/home", root + "/roaming", dir / "home/.local/share"},
      {"roaming folder", std::nullopt, std::nullopt, std::nullopt, root + "/roaming", dir / "roaming"},
      {"working folder", std::nullopt, std::nullopt, std::nullopt, std::nullopt, "."},
  };
  // Cleared once so that none of the cases can pick this variable up.
  unsetenv("XDG_CONFIG_HOME");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_variable("LOCALAPPDATA", c.local_app_data);
    set_variable("XDG_DATA_HOME", c.xdg_data_home);
    set_variable("HOME", c.home);
    set_variable("APPDATA", c.app_data);
    EXPECT_EQ(lang_config_path(), c.base / ".brantel" / "lang_config.json");
  }
  // Computing the path creates nothing: none of the case folders appear in the temporary folder.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// Neither file exists, so the built-in content is serialized to the user file, giving
// builtin_text, and then loaded.
TEST_F(LangTest, FirstStartWithoutAnyFileWritesAndLoadsTheBuiltInContent) {
  load_language_config(default_file);
  EXPECT_EQ(read_file(user_file), builtin_text);
  EXPECT_EQ(get_current_language(), "en-US");
  EXPECT_EQ(get_backend_message("check_complete"), "Check complete");
}

// chinese_text is compact and holds an unknown key, so only a plain copy yields the same bytes;
// exec_failed, absent from the entry, falls back to English.
TEST_F(LangTest, MissingUserFileIsCopiedByteForByteFromTheDefaultFile) {
  write_file(default_file, chinese_text);
  load_language_config(default_file);
  EXPECT_EQ(read_file(user_file), chinese_text);
  EXPECT_EQ(get_current_language(), "zh-CN");
  EXPECT_EQ(get_backend_message("db_error"), "数据库错误");
  EXPECT_EQ(get_backend_message("exec_failed"), "Execution failed");
}

// The default file is not read, and the user file is left as it was.
TEST_F(LangTest, UsableUserFileWinsOverTheDefaultFile) {
  write_file(user_file, chinese_text);
  write_file(default_file, builtin_text);
  load_language_config(default_file);
  EXPECT_EQ(get_current_language(), "zh-CN");
  EXPECT_EQ(read_file(user_file), chinese_text);
}

// The broken file is moved aside, not deleted; the second broken file finds .broken taken and goes
// to .broken.1, so nothing kept earlier is lost.
TEST_F(LangTest, UnusableUserFileWithoutDefaultIsKeptAsideAndReplacedByTheBuiltInContent) {
  const auto kept = dir / "local" / ".brantel" / "lang_config.json.broken";
  const auto kept_next = dir / "local" / ".brantel" / "lang_config.json.broken.1";
  write_file(user_file, unusable_text);
  load_language_config(default_file);
  EXPECT_EQ(read_file(user_file), builtin_text);
  EXPECT_EQ(get_current_language(), "en-US");
  EXPECT_EQ(read_file(kept), unusable_text);

  write_file(user_file, "{ broken again");
  load_language_config(default_file);
  EXPECT_EQ(read_file(user_file), builtin_text);
  EXPECT_EQ(read_file(kept), unusable_text) << "an earlier kept file is not overwritten";
  EXPECT_EQ(read_file(kept_next), "{ broken again");
}

// Runs fn on its own thread; one that blocks past the limit ends the test process at once.
template <typename F>
void without_blocking(F fn) {
  // The promise is shared with the thread, so a thread still blocked after the wait keeps it
  // alive; _Exit ends the process without running destructors or waiting for that detached thread.
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  std::thread([done, fn] {
    fn();
    done->set_value();
  }).detach();
  if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    std::fprintf(stderr, "blocked on a file that is not a regular file\n");
    std::_Exit(1);
  }
}

// Opening a FIFO for reading waits for a writer, and a folder has no content; both must count as
// unreadable rather than stall or abort the load.
TEST_F(LangTest, AnythingButARegularFileIsUnreadable) {
  struct Case {
    const char* name;
    bool fifo;
    bool as_default_file;
  };
  const Case cases[] = {
      {"a FIFO as the user file", true, false},
      {"a folder as the user file", false, false},
      {"a FIFO as the default file", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with neither file present.
    std::filesystem::remove_all(dir / "local");
    std::filesystem::remove_all(dir / "app");
    const auto& odd = c.as_default_file ? default_file : user_file;
    std::filesystem::create_directories(odd.parent_path());
    if (c.fifo)
      ASSERT_EQ(mkfifo(odd.c_str(), 0600), 0);
    else
      std::filesystem::create_directory(odd);
    without_blocking([&] { load_language_config(default_file); });
    EXPECT_EQ(read_file(user_file), builtin_text);
    EXPECT_EQ(get_current_language(), "en-US");
    if (!c.as_default_file) {
      // symlink_status shows the odd file itself was moved to .broken, not copied into a regular
      // file.
      auto kept = std::filesystem::symlink_status(dir / "local" / ".brantel" / "lang_config.json.broken").type();
      EXPECT_EQ(kept, c.fifo ? std::filesystem::file_type::fifo : std::filesystem::file_type::directory);
    }
  }
  // With the user file a FIFO again, a switch must also refuse to read it, and it reports the file
  // as missing.
  std::filesystem::remove(user_file);
  ASSERT_EQ(mkfifo(user_file.c_str(), 0600), 0);
  std::expected<void, std::string> switched;
  without_blocking([&] { switched = set_current_language("zh-CN"); });
  ASSERT_FALSE(switched);
  EXPECT_EQ(switched.error(), "Config file not found");
}

// When the user file is unusable but the default file loads, the user file is neither replaced nor
// moved aside.
TEST_F(LangTest, UnusableUserFileStaysWhenTheDefaultFileIsUsed) {
  write_file(user_file, unusable_text);
  write_file(default_file, chinese_text);
  load_language_config(default_file);
  EXPECT_EQ(get_current_language(), "zh-CN");
  EXPECT_EQ(read_file(user_file), unusable_text);

  // The switch reads the user file, not the loaded state, so the unusable file makes it fail even
  // for the language already in effect, and nothing changes.
  auto switched = set_current_language("zh-CN");
  ASSERT_FALSE(switched);
  EXPECT_EQ(switched.error(), "Config file not found");
  EXPECT_EQ(read_file(user_file), unusable_text);
  EXPECT_EQ(get_backend_message("db_error"), "数据库错误");
}

// Candidates around the program are tried in order, and only the first that exists is read:
// app/lang comes before app/bin/lang, and because it is unusable the built-in content is used
// rather than the later, usable candidate.
TEST_F(LangTest, FirstExistingCandidateIsTheOnlyOneRead) {
  const auto program = dir / "app" / "bin" / "corvane";
  write_file(dir / "app" / "lang" / "config.json", unusable_text);
  write_file(dir / "app" / "bin" / "lang" / "config.json", chinese_text);
  load_language_config(find_default_language_file(program));
  EXPECT_EQ(read_file(user_file), builtin_text);
  EXPECT_EQ(get_current_language(), "en-US");
}

// The current language is reported as written, but with no fr-FR entry, lookups use the built-in
// English texts, not the zh-CN entry named as default_language.
TEST_F(LangTest, CurrentLanguageWithoutEntryFallsBackToEnglish) {
  write_file(user_file,
             R"({"current_language": "fr-FR", "default_language": "zh-CN", "languages": {"zh-CN": {"name": "中文",
                 "backend_messages": {"db_error": "数据库错误"}}}})");
  load_language_config(default_file);
  EXPECT_EQ(get_current_language(), "fr-FR");
  EXPECT_EQ(get_backend_message("db_error"), "Database error");
}

// Only known message keys, matched exactly, are translated; a known key missing from the entry
// gets its English text, and any other key, even an entry field such as name, comes back
// unchanged.
TEST_F(LangTest, OnlyTheTwentyTwoKeysAreLookedUp) {
  write_file(user_file, chinese_text);
  load_language_config(default_file);
  struct Case {
    const char* key;
    const char* text;
  };
  const Case cases[] = {
      {"db_error", "数据库错误"},
      {"brantel_not_found_reinstall", "brantel not found. Please reinstall."},
      {"DB_ERROR", "DB_ERROR"},
      {"db_error ", "db_error "},
      {"no_such_key", "no_such_key"},
      {"", ""},
      {"name", "name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(get_backend_message(c.key), c.text);
  }
}

// The rewrite serializes the whole configuration, so the file equals the built-in content with
// only current_language changed.
TEST_F(LangTest, SwitchToZhCnRewritesTheFileAndChangesLookups) {
  load_language_config(default_file);
  ASSERT_EQ(get_backend_message("db_error"), "Database error");

  auto switched = set_current_language("zh-CN");
  ASSERT_TRUE(switched) << switched.error();

  auto expected = builtin_language_config();
  expected.current_language = "zh-CN";
  EXPECT_EQ(read_file(user_file), language_config_to_json(expected).value());
  EXPECT_EQ(get_current_language(), "zh-CN");
  EXPECT_EQ(get_backend_message("db_error"), "数据库错误");
}

// Codes are matched exactly, with no case folding or trimming, and a failed switch leaves both the
// file and the loaded language as they were.
TEST_F(LangTest, SwitchToALanguageWithoutEntryChangesNothing) {
  load_language_config(default_file);
  for (const char* code : {"fr-FR", "ZH-CN", "zh-CN "}) {
    SCOPED_TRACE(code);
    auto switched = set_current_language(code);
    ASSERT_FALSE(switched);
    EXPECT_EQ(switched.error(), "Language " + std::string(code) + " not supported");
    EXPECT_EQ(read_file(user_file), builtin_text);
    EXPECT_EQ(get_current_language(), "en-US");
  }
}

// The file is edited after loading, so de-DE is known only if the switch reads the file again; the
// rewrite drops the unknown key and writes every message, filling exec_failed with its English
// text.
TEST_F(LangTest, SwitchReadsHandEditsAndRewritesInTheFileFormat) {
  load_language_config(default_file);
  write_file(user_file, R"({"current_language": "en-US", "default_language": "en-US", "unknown": [1],
                            "languages": {"de-DE": {"name": "Deutsch", "backend_messages": {"db_error": "Datenbankfehler"}}}})");

  ASSERT_TRUE(set_current_language("de-DE"));

  const std::string text = read_file(user_file);
  EXPECT_EQ(text.find("unknown"), std::string::npos);
  EXPECT_NE(text.find("\"exec_failed\": \"Execution failed\""), std::string::npos);
  EXPECT_EQ(get_backend_message("db_error"), "Datenbankfehler");
}

// With no user file, the switch starts from the built-in content, keeps all of its languages and
// writes the result.
TEST_F(LangTest, SwitchWithoutUserFileStartsFromTheBuiltInContent) {
  auto switched = set_current_language("zh-CN");
  ASSERT_TRUE(switched) << switched.error();
  auto written = parse_language_config(read_file(user_file));
  ASSERT_TRUE(written);
  EXPECT_EQ(written->current_language, "zh-CN");
  EXPECT_EQ(written->languages, builtin_language_config().languages);
}

// Only read permission is left, and the override is lowered for the switch, so the switch fails
// even when the suite runs as root.
TEST_F(LangTest, ReadOnlyUserFileFailsTheSwitchAndKeepsTheLanguage) {
  load_language_config(default_file);
  std::filesystem::permissions(user_file, std::filesystem::perms::owner_read | std::filesystem::perms::group_read |
                                              std::filesystem::perms::others_read);
  {
    WithoutAccessOverride no_override;
    auto switched = set_current_language("zh-CN");
    ASSERT_FALSE(switched);
    // The error carries the operating system's text and its number, here EACCES.
    EXPECT_EQ(switched.error(), "Failed to write config: Permission denied (os error 13)");
  }
  // After the scope, the file and the lookups still match what was loaded.
  EXPECT_EQ(read_file(user_file), builtin_text);
  EXPECT_EQ(get_backend_message("db_error"), "Database error");
  EXPECT_EQ(get_current_language(), "en-US");
}

// The cases imply, for a program in app/bin, the order app/bin/_up_, app/resources/_up_, app/lang,
// app/resources/lang, app/bin/lang; a candidate counts as soon as it exists, even as a folder.
TEST(DefaultLanguageFileTest, FirstExistingCandidateAroundTheProgramIsChosen) {
  struct Case {
    const char* name;
    std::vector<std::string> present;  // below the temporary folder; a trailing "/" makes a folder
    std::string expected;              // below the temporary folder, or as given when relative
  };
  const Case cases[] = {
      {"none: relative to the working folder", {}, "lang/config.json"},
      {"program folder", {"app/bin/lang/config.json"}, "app/bin/lang/config.json"},
      {"parent resources",
       {"app/resources/lang/config.json", "app/bin/lang/config.json"},
       "app/resources/lang/config.json"},
      {"parent before resources", {"app/lang/config.json", "app/resources/lang/config.json"}, "app/lang/config.json"},
      {"resources _up_ as a folder",
       {"app/resources/_up_/lang/config.json/", "app/lang/config.json"},
       "app/resources/_up_/lang/config.json"},
      {"program _up_ first",
       {"app/bin/_up_/lang/config.json", "app/resources/_up_/lang/config.json", "app/bin/lang/config.json"},
       "app/bin/_up_/lang/config.json"},
      {"unrelated folders ignored", {"app/bin/lang/other.json", "lang/config.json"}, "lang/config.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    for (const auto& present : c.present) {
      if (present.ends_with("/"))
        std::filesystem::create_directories(dir / present);
      else
        write_file(dir / present, "{}");
    }
    // When nothing is found, the result is the relative path lang/config.json, so a file in the
    // temporary folder's own lang folder is not a candidate, and that expectation is not joined to
    // dir.
    std::filesystem::path expected =
        c.present.empty() || c.expected == "lang/config.json" ? std::filesystem::path(c.expected) : dir / c.expected;
    EXPECT_EQ(find_default_language_file(dir / "app" / "bin" / "corvane"), expected);
  }
  // With no program path, or a bare name with no folder, no candidate is searched and the relative
  // fallback comes back.
  EXPECT_EQ(find_default_language_file(std::nullopt), "lang/config.json");
  EXPECT_EQ(find_default_language_file("corvane"), "lang/config.json");
}

}  // namespace
