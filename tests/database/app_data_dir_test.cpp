/*
 * Tests app_data_dir. It takes its base from APPDATA, then XDG_CONFIG_HOME, then HOME/.config,
 * then the working folder; it appends the program's folder name, creates the result and returns
 * it. ScopedEnvironment sets the three variables and the working folder for one case and puts them
 * back in its destructor, so cases do not leak into each other. Only APPDATA must be valid UTF-8
 * to count; the other variables are used as raw bytes.
 */
#include "database/app_data_dir.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <optional>

#include "temp_dir.h"

using testing_support::TempDir;

namespace {

// Sets the variables for one case and puts the old values and working folder back afterwards.
class ScopedEnvironment {
 public:
  // Saves each old value before setting the new one. An absent variable is saved as nullopt and
  // unset again on restore.
  ScopedEnvironment(const std::map<std::string, std::optional<std::string>>& values,
                    const std::filesystem::path& working_dir)
      : old_working_dir_(std::filesystem::current_path()) {
    for (const auto& [name, value] : values) {
      const char* old = getenv(name.c_str());
      old_values_[name] = old ? std::optional<std::string>(old) : std::nullopt;
      set(name, value);
    }
    // The old working folder was already saved by the initializer before this change.
    std::filesystem::current_path(working_dir);
  }
  ~ScopedEnvironment() {
    for (const auto& [name, value] : old_values_) set(name, value);
    std::filesystem::current_path(old_working_dir_);
  }

 private:
  static void set(const std::string& name, const std::optional<std::string>& value) {
    // nullopt unsets the variable, while an empty string sets it to empty; the cases treat these
    // two states differently.
    if (value)
      setenv(name.c_str(), value->c_str(), 1);
    else
      unsetenv(name.c_str());
  }
  std::map<std::string, std::optional<std::string>> old_values_;
  std::filesystem::path old_working_dir_;
};

TEST(AppDataDirTest, FolderFollowsTheVariablesAndIsCreated) {
  TempDir dir;
  const std::string root = dir.path().string();
  struct Case {
    const char* name;
    std::optional<std::string> appdata, xdg_config_home, home;
    std::filesystem::path expected;
  };
  // Empty XDG_CONFIG_HOME falls through to HOME. Empty APPDATA is used as given and yields the
  // relative name alone, which is created in the working folder, so the is_directory check still
  // holds. APPDATA that is not valid UTF-8, including a surrogate or a value above U+10FFFF,
  // counts as unset. HOME and XDG_CONFIG_HOME with invalid bytes are kept.
  const Case cases[] = {
      {"APPDATA set, missing parents made", root + "/roaming/deep", root + "/xdg", root + "/home",
       dir.path() / "roaming/deep/Corvane"},
      {"APPDATA unset: XDG config folder", std::nullopt, root + "/xdg", root + "/home", dir.path() / "xdg/Corvane"},
      {"APPDATA and XDG unset: HOME/.config", std::nullopt, std::nullopt, root + "/home",
       dir.path() / "home/.config/Corvane"},
      {"empty XDG counts as unset", std::nullopt, "", root + "/home", dir.path() / "home/.config/Corvane"},
      {"APPDATA not UTF-8 counts as unset", root + "/\xff", root + "/xdg", root + "/home", dir.path() / "xdg/Corvane"},
      {"APPDATA above U+10FFFF counts as unset", root + "/\xf4\x90\x80\x80", root + "/xdg", root + "/home",
       dir.path() / "xdg/Corvane"},
      {"APPDATA as a UTF-8 surrogate counts as unset", root + "/\xed\xa0\x80", root + "/xdg", root + "/home",
       dir.path() / "xdg/Corvane"},
      {"HOME not UTF-8 is still the path it names", std::nullopt, std::nullopt, root + "/h\xff",
       dir.path() / "h\xff/.config/Corvane"},
      {"XDG config folder not UTF-8 is still the path it names", std::nullopt, root + "/x\xff", root + "/home",
       dir.path() / "x\xff/Corvane"},
      {"nothing set: working folder", std::nullopt, std::nullopt, std::nullopt, dir.path() / "work/Corvane"},
      {"empty APPDATA: relative folder", "", root + "/xdg", root + "/home", "Corvane"},
  };
  // The work folder is the working folder in every case, so both the nothing-set case and the
  // relative case resolve under it.
  std::filesystem::create_directories(dir / "work");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnvironment environment({{"APPDATA", c.appdata}, {"XDG_CONFIG_HOME", c.xdg_config_home}, {"HOME", c.home}},
                                  dir / "work");
    auto folder = app_data_dir();
    EXPECT_EQ(folder, c.expected);
    EXPECT_TRUE(std::filesystem::is_directory(folder));
  }
}

// A regular file at the APPDATA path stops creation, yet the path is still returned and no error
// is raised.
TEST(AppDataDirTest, FolderThatCannotBeCreatedIsStillReturned) {
  TempDir dir;
  testing_support::write_file(dir / "blocked", "a file where the folder should be");
  ScopedEnvironment environment({{"APPDATA", (dir / "blocked").string()}}, dir.path());
  EXPECT_EQ(app_data_dir(), dir / "blocked/Corvane");
}

}  // namespace
