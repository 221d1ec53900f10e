/*
 * Tests the commands that steer the worker through control files in the data folder. Each write
 * command must replace the whole file with one word. Resume must delete the pause file. A failure
 * must answer with a localized prefix followed by the system error text. Every case goes through
 * the fixture's call, so the command is answered once before it returns, and the test then reads
 * the file back from data_dir().
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "command_fixture.h"

namespace {

using testing_support::read_file;
using testing_support::write_file;

// Both helpers resolve names under data_dir(), which follows the APPDATA value the fixture set, so
// they see what the commands wrote.
class ControlFileCommandsTest : public CommandFixture {
 protected:
  std::string control_file(const char* name) { return read_file(data_dir() / name); }
  bool exists(const char* name) { return std::filesystem::exists(data_dir() / name); }
};

TEST_F(ControlFileCommandsTest, EachWriteLeavesExactlyItsWord) {
  struct Case {
    const char* command;
    const char* args;
    const char* file;
    const char* word;
  };
  // Two commands share .checker_confirm: confirm_unfollow writes unfollow and skip_unfollow writes
  // skip, and the username argument does not appear in the file.
  const Case cases[] = {
      {"stop_collector", "{}", ".collector_stop", "stop"},
      {"stop_checker", "{}", ".checker_stop", "stop"},
      {"pause_checker", "{}", ".checker_pause", "pause"},
      {"confirm_unfollow", R"({"username":"anyone"})", ".checker_confirm", "unfollow"},
      {"skip_unfollow", "{}", ".checker_confirm", "skip"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    // A longer leftover shows that the write truncates.
    write_file(data_dir() / c.file, "leftover content\n");
    // Success answers a JSON null, and the file then holds only the word, with no newline: the
    // 17-character leftover becomes the 4-character stop.
    EXPECT_EQ(answer_text(call(c.command, nlohmann::json::parse(c.args))), "null");
    EXPECT_EQ(control_file(c.file), c.word);
  }
}

TEST_F(ControlFileCommandsTest, RepeatedAndReplacingWrites) {
  // A second pause is no error and still leaves a single pause. A skip after a confirm overwrites
  // the shared file, so the last write wins.
  EXPECT_TRUE(call("pause_checker"));
  EXPECT_TRUE(call("pause_checker"));
  EXPECT_EQ(control_file(".checker_pause"), "pause");

  EXPECT_TRUE(call("confirm_unfollow", {{"username", "x"}}));
  EXPECT_TRUE(call("skip_unfollow"));
  EXPECT_EQ(control_file(".checker_confirm"), "skip");
}

// Resume reports success when there is no pause file to delete, both before any pause and after
// the file it deleted.
TEST_F(ControlFileCommandsTest, ResumeRemovesThePauseFileAndWithoutOneIsStillSuccess) {
  EXPECT_EQ(answer_text(call("resume_checker")), "null");
  EXPECT_FALSE(exists(".checker_pause"));

  ASSERT_TRUE(call("pause_checker"));
  EXPECT_EQ(answer_text(call("resume_checker")), "null");
  EXPECT_FALSE(exists(".checker_pause"));
}

TEST_F(ControlFileCommandsTest, FailuresCarryTheLocalizedTextAndTheSystemText) {
  // A folder in place of the pause file: it cannot be written as a file, nor removed while not empty.
  std::filesystem::create_directories(data_dir() / ".checker_pause" / "inside");
  EXPECT_EQ(answer_text(call("pause_checker")), "error: Failed to write pause file: Is a directory (os error 21)");
  // Deletion fails because the folder still holds inside, and the failed resume leaves the folder
  // where it was.
  EXPECT_EQ(answer_text(call("resume_checker")),
            "error: Failed to delete pause file: Directory not empty (os error 39)");
  EXPECT_TRUE(exists(".checker_pause"));

  std::filesystem::create_directories(data_dir() / ".checker_confirm");
  EXPECT_EQ(answer_text(call("skip_unfollow")), "error: Failed to write confirm file: Is a directory (os error 21)");
}

TEST_F(ControlFileCommandsTest, UnwritableDataFolderFailsWithTheStopText) {
  // APPDATA names a file, so the data folder cannot exist below it.
  write_file(temp / "not-a-folder", "");
  setenv("APPDATA", (temp / "not-a-folder").c_str(), 1);
  EXPECT_EQ(answer_text(call("stop_collector")), "error: Failed to write stop file: Not a directory (os error 20)");
  EXPECT_EQ(answer_text(call("stop_checker")), "error: Failed to write stop file: Not a directory (os error 20)");
  // Resume still answers null here, so a pause file that cannot be reached counts as already gone.
  EXPECT_EQ(answer_text(call("resume_checker")), "null");
}

// Only the prefix follows set_language, while the system part is the same in both languages.
// Switching back to en-US restores the English prefix for the same failure.
TEST_F(ControlFileCommandsTest, TextsFollowTheCurrentLanguage) {
  ASSERT_EQ(answer_text(call("set_language", {{"langCode", "zh-CN"}})), "null");
  std::filesystem::create_directories(data_dir() / ".collector_stop");
  EXPECT_EQ(answer_text(call("stop_collector")), "error: 写入停止文件失败: Is a directory (os error 21)");
  ASSERT_EQ(answer_text(call("set_language", {{"langCode", "en-US"}})), "null");
  EXPECT_EQ(answer_text(call("stop_collector")), "error: Failed to write stop file: Is a directory (os error 21)");
}

}  // namespace
