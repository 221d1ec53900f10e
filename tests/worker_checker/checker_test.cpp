/*
 * Unit tests for the checker's control files, its config and delay settings, and its account
 * selection and saved progress. The control files are stop, pause and confirm files placed beside
 * the database, and only an exact trimmed word in them counts. Settings tests cover the integer
 * reader's fallback and errors and the bounds of the random delay. The CheckerDatabase fixture
 * gives each test a fresh database in a temporary folder, filled with checker_database helpers and
 * read through account_store.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>

#include "account_store.h"
#include "checker_database.h"
#include "control_files.h"
#include "settings.h"
#include "temp_dir.h"

namespace {

using testing_support::TempDir;
using testing_support::write_file;

// Each control file is a dot-prefixed name in the database's folder, and a bare database name
// gives bare control names in the working folder.
TEST(ControlFiles, LieBesideTheDatabase) {
  auto files = control_files::control_files_for("/data/Corvane/brantel.db");
  EXPECT_EQ(files.pause, "/data/Corvane/.checker_pause");
  EXPECT_EQ(files.confirm, "/data/Corvane/.checker_confirm");
  EXPECT_EQ(files.stop, "/data/Corvane/.checker_stop");
  EXPECT_EQ(control_files::control_files_for("brantel.db").stop, ".checker_stop");
}

// One content rule serves both files: after trimming surrounding white space the text must be
// exactly the lowercase word. Case, extra words and the other file's word all read as not set.
TEST(ControlFiles, CountOnlyWhenTheTrimmedContentIsTheWord) {
  struct Case {
    const char* name;
    std::optional<std::string> stop_content;  // none: no file
    std::optional<std::string> pause_content;
    bool set;
  };
  const Case cases[] = {
      {"the word", "stop", "pause", true},
      {"with a line break", "stop\n", "pause\n", true},
      {"white space around", " \t stop \r\n", "\npause\t ", true},
      {"capitals", "STOP", "Pause", false},
      {"empty", "", "", false},
      {"no file", std::nullopt, std::nullopt, false},
      {"more words", "stop now", "pause it", false},
      {"each other's word", "pause", "stop", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh folder for each case keeps files from an earlier case from affecting the next.
    TempDir dir;
    auto files = control_files::control_files_for((dir / "brantel.db").string());
    if (c.stop_content) write_file(files.stop, *c.stop_content);
    if (c.pause_content) write_file(files.pause, *c.pause_content);
    EXPECT_EQ(control_files::should_stop(files), c.set);
    EXPECT_EQ(control_files::should_pause(files), c.set);
  }
}

// A directory at a control path reads as not set, and clearing leaves it in place.
TEST(ControlFiles, AFolderInTheirPlaceCountsAsAbsentAndStays) {
  TempDir dir;
  auto files = control_files::control_files_for((dir / "brantel.db").string());
  std::filesystem::create_directory(files.stop);
  std::filesystem::create_directory(files.pause);
  EXPECT_FALSE(control_files::should_stop(files));
  EXPECT_FALSE(control_files::should_pause(files));
  control_files::clear_stop(files);
  EXPECT_TRUE(std::filesystem::is_directory(files.stop));
}

// Opening a FIFO for reading with no writer would block, so this test only finishes if should_stop
// returns false without waiting on the pipe.
TEST(ControlFiles, APipeInTheirPlaceCountsAsAbsentWithoutBlocking) {
  TempDir dir;
  auto files = control_files::control_files_for((dir / "brantel.db").string());
  ASSERT_EQ(mkfifo(files.stop.c_str(), 0600), 0);
  EXPECT_FALSE(control_files::should_stop(files));
}

// Each clear removes only its own file, and the last two calls run on files already gone, which
// must not throw.
TEST(ControlFiles, ClearingDeletesEachFileAndToleratesMissingOnes) {
  TempDir dir;
  auto files = control_files::control_files_for((dir / "brantel.db").string());
  write_file(files.pause, "pause");
  write_file(files.confirm, "skip");
  write_file(files.stop, "stop");
  control_files::clear_pause(files);
  EXPECT_FALSE(std::filesystem::exists(files.pause));
  EXPECT_TRUE(std::filesystem::exists(files.confirm));
  control_files::clear_confirm(files);
  control_files::clear_stop(files);
  EXPECT_FALSE(std::filesystem::exists(files.confirm));
  EXPECT_FALSE(std::filesystem::exists(files.stop));
  control_files::clear_pause(files);
  control_files::clear_stop(files);
}

// The fallback of 50 applies only when the key is missing. A value of the wrong type, a fraction,
// null, a value above INT64_MAX, or a config that is not an object gives an error instead.
TEST(ConfigInteger, MissingKeysTakeTheFallbackAndOtherTypesAreErrors) {
  struct Case {
    const char* name;
    nlohmann::json config;
    std::optional<std::int64_t> value;  // none: an error
  };
  const Case cases[] = {
      {"missing key", nlohmann::json::object(), 50},
      {"integer", {{"batch_size", 2}}, 2},
      {"zero", {{"batch_size", 0}}, 0},
      {"negative", {{"batch_size", -3}}, -3},
      {"other keys ignored", {{"follower_threshold", "x"}}, 50},
      {"text", {{"batch_size", "2"}}, std::nullopt},
      {"fraction", {{"batch_size", 2.5}}, std::nullopt},
      {"null", {{"batch_size", nullptr}}, std::nullopt},
      {"beyond 64 bits", {{"batch_size", UINT64_MAX}}, std::nullopt},
      {"config not an object", nlohmann::json::array(), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto value = settings::config_integer(c.config, "batch_size", 50);
    if (c.value) {
      ASSERT_TRUE(value.has_value()) << value.error();
      EXPECT_EQ(*value, *c.value);
    } else {
      EXPECT_FALSE(value.has_value());
    }
  }
}

// Bounds are inclusive. With 300 draws from {2, 3, 4}, the chance of never seeing one value is
// about 3 × (2/3)^300, so a missing value means a wrong range.
TEST(DrawDelay, CoversBothBoundsAndNothingElse) {
  std::set<std::int64_t> seen;
  for (int i = 0; i < 300; ++i) seen.insert(settings::draw_delay(2, 4).value());
  EXPECT_EQ(seen, (std::set<std::int64_t>{2, 3, 4}));

  // An empty config yields the default delays, which the draws below show span 5 to 10.
  const auto defaults = settings::read_settings(nlohmann::json::object()).value();
  seen.clear();
  for (int i = 0; i < 300; ++i) seen.insert(settings::draw_delay(defaults.delay_min, defaults.delay_max).value());
  EXPECT_EQ(*seen.begin(), 5);
  EXPECT_EQ(*seen.rbegin(), 10);

  // Equal bounds leave only one possible value.
  EXPECT_EQ(settings::draw_delay(3, 3), 3);
}

// The error names delay_min so the user can see which setting is wrong.
TEST(DrawDelay, FailsWhenTheLowerBoundIsAboveTheUpper) {
  auto delay = settings::draw_delay(4, 3);
  ASSERT_FALSE(delay.has_value());
  EXPECT_NE(delay.error().find("delay_min"), std::string::npos);
}

// SetUp creates the database file before each test, and the path lies in a temporary folder owned
// by the fixture.
class CheckerDatabase : public testing::Test {
 protected:
  void SetUp() override { checker_database::create(db); }
  TempDir dir;
  std::filesystem::path db = dir / "brantel.db";
};

// Unfollowed, suspended and already-checked accounts are skipped, and "zed" before "amy" shows the
// order is row order, not name order.
TEST_F(CheckerDatabase, SelectionTakesUncheckedFollowedAccountsInRowOrder) {
  checker_database::add_account(db, "zed");
  checker_database::add_account(db, "gone", /*unfollowed=*/true);
  checker_database::add_account(db, "limited", false, /*suspended=*/true);
  checker_database::add_account(db, "done", false, false, "2024-05-01T10:00:00");
  checker_database::add_account(db, "amy");
  auto handles = account_store::unchecked_accounts(db.string());
  ASSERT_TRUE(handles.has_value()) << handles.error();
  EXPECT_EQ(*handles, (std::vector<std::string>{"zed", "amy"}));
}

// Four KiB of 'x' is not a database file, so selection must report an error rather than an empty
// list.
TEST_F(CheckerDatabase, SelectionFailsOnAFileThatIsNotADatabase) {
  write_file(dir / "broken.db", std::string(4096, 'x'));
  EXPECT_FALSE(account_store::unchecked_accounts((dir / "broken.db").string()).has_value());
}

// With no stored row the progress reads 0. It is saved as the text "3", overwritten by the next
// save, and clearing deletes the row rather than storing 0.
TEST_F(CheckerDatabase, SavedProgressReadsBackAndClears) {
  EXPECT_EQ(account_store::saved_progress(db.string()), 0);
  ASSERT_TRUE(account_store::save_progress(db.string(), 3).has_value());
  EXPECT_EQ(checker_database::saved_progress(db), "3");
  EXPECT_EQ(account_store::saved_progress(db.string()), 3);
  ASSERT_TRUE(account_store::save_progress(db.string(), 4).has_value());
  EXPECT_EQ(account_store::saved_progress(db.string()), 4);
  account_store::clear_progress(db.string());
  EXPECT_EQ(checker_database::saved_progress(db), std::nullopt);
  EXPECT_EQ(account_store::saved_progress(db.string()), 0);
}

// Surrounding white space and one leading sign are accepted. Anything else, including a value too
// large for 64 bits, reads as 0.
TEST_F(CheckerDatabase, SavedProgressThatIsNotAWholeNumberReadsAsZero) {
  struct Case {
    const char* value;
    std::int64_t index;
  };
  const Case cases[] = {{"12", 12}, {" 7\n", 7}, {"+5", 5},
                        {"-2", -2}, {"+-5", 0},  {"abc", 0},
                        {"3.5", 0}, {"", 0},     {"99999999999999999999", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    checker_database::set_saved_progress(db, c.value);
    EXPECT_EQ(account_store::saved_progress(db.string()), c.index);
  }
}

// A database in a missing folder and a file that is not a database both read as progress 0 instead
// of failing.
TEST(SavedProgress, AnUnreadableDatabaseReadsAsZero) {
  TempDir dir;
  EXPECT_EQ(account_store::saved_progress((dir / "missing-folder" / "brantel.db").string()), 0);
  write_file(dir / "broken.db", std::string(4096, 'x'));
  EXPECT_EQ(account_store::saved_progress((dir / "broken.db").string()), 0);
}

}  // namespace
