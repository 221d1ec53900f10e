// The run lock in-process: one holder per endpoint, and only in a folder that no other user can reach.
#include "run_lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <regex>

#include "temp_dir.h"

namespace {

using run_lock::Places;
using testing_support::TempDir;

constexpr const char* kEndpoint = "http://localhost:9222";

std::string busy(const std::string& endpoint) {
  return "Another task is using the browser at " + endpoint + ": wait for it to end, or stop it, first";
}

TEST(RunLock, OneHolderPerEndpointUntilItGoes) {
  TempDir runtime;
  const Places places{runtime.path(), "/nonexistent"};
  auto first = run_lock::take(kEndpoint, places);
  ASSERT_TRUE(first) << first.error();

  struct Case {
    const char* endpoint;
    bool busy;
  };
  const Case cases[] = {
      {"http://localhost:9222", true},  {"http://localhost:9222/", true}, {"http://LocalHost:9222//", true},
      {"http://localhost:9223", false}, {"http://127.0.0.1:9222", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint);
    const auto second = run_lock::take(c.endpoint, places);
    EXPECT_EQ(!second, c.busy);
    if (!second) {
      EXPECT_EQ(second.error(), busy(c.endpoint));
    }
  }

  { const run_lock::RunLock released = std::move(*first); }
  EXPECT_TRUE(run_lock::take(kEndpoint, places));
}

TEST(RunLock, LockFolderIsOursAloneOrTheRunFails) {
  const std::string own_folder = "brantel-" + std::to_string(::geteuid());
  struct Case {
    const char* name;
    // Lays out the two folders; returns false when this user cannot (another user's folder needs root).
    std::function<bool(const TempDir& runtime, const TempDir& temp)> arrange;
    bool runtime_dir_given;
    const char* runtime_dir;  // empty: the runtime TempDir; else this text
    const char* lock_folder;  // "runtime" or "temp": where the lock lands; nullptr: the run fails
    const char* problem;
  };
  const auto nothing = [](const TempDir&, const TempDir&) { return true; };
  const Case cases[] = {
      {"runtime folder set", nothing, true, "", "runtime", ""},
      {"runtime folder unset", nothing, false, "", "temp", ""},
      {"runtime folder relative", nothing, true, "relative/run", "temp", ""},
      {"runtime folder missing", nothing, true, "/nonexistent/run", "temp", ""},
      {"lock folder a symbolic link",
       [&](const TempDir&, const TempDir& temp) {
         std::filesystem::create_directory(temp / "elsewhere");
         std::filesystem::create_directory_symlink(temp / "elsewhere", temp / own_folder);
         return true;
       },
       false, "", nullptr, "it is a symbolic link"},
      {"lock folder a file",
       [&](const TempDir&, const TempDir& temp) {
         testing_support::write_file(temp / own_folder, "");
         return true;
       },
       false, "", nullptr, "it is not a folder"},
      {"lock folder writable by others",
       [](const TempDir& runtime, const TempDir&) {
         std::filesystem::create_directory(runtime / "brantel");
         return ::chmod((runtime / "brantel").c_str(), 0777) == 0;
       },
       true, "", nullptr, "other users may write in it"},
      {"lock folder of another user",
       [&](const TempDir&, const TempDir& temp) {
         std::filesystem::create_directory(temp / own_folder);
         ::chmod((temp / own_folder).c_str(), 0700);
         return ::geteuid() == 0 && ::chown((temp / own_folder).c_str(), 65534, 65534) == 0;
       },
       false, "", nullptr, "it belongs to another user (uid 65534)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir runtime;
    TempDir temp;
    if (!c.arrange(runtime, temp)) {
      std::cout << "skipped, this user cannot arrange it: " << c.name << std::endl;
      continue;
    }
    Places places{std::nullopt, temp.path()};
    if (c.runtime_dir_given) places.runtime_dir = *c.runtime_dir ? c.runtime_dir : runtime.path();

    const auto lock = run_lock::take(kEndpoint, places);
    if (!c.lock_folder) {
      ASSERT_FALSE(lock);
      EXPECT_TRUE(lock.error().starts_with("Cannot use the lock folder ")) << lock.error();
      EXPECT_TRUE(lock.error().ends_with(c.problem)) << lock.error();
      continue;
    }
    ASSERT_TRUE(lock) << lock.error();
    const auto folder = std::string(c.lock_folder) == "runtime" ? runtime / "brantel" : temp / own_folder;
    struct stat info {};
    ASSERT_EQ(::lstat(folder.c_str(), &info), 0) << folder;
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(std::regex_match(names[0], std::regex("run-[0-9a-f]{16}\\.lock"))) << names[0];
  }
}

}  // namespace
