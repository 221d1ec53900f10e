#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

struct RunOptions {
  // Variables set (or, with std::nullopt, removed) on top of the test's environment.
  std::map<std::string, std::optional<std::string>> env;
  std::string working_dir;  // empty: the test's own
  std::string stdin_text;
  std::chrono::milliseconds timeout{std::chrono::seconds(120)};
};

struct RunResult {
  int exit_code = -1;  // -1 when ended by a signal or by the time-out
  bool timed_out = false;
  std::string out;
  std::string err;
};

// This process's environment with the changes made (std::nullopt removes a variable), as "NAME=value" texts.
std::vector<std::string> environment_with(const std::map<std::string, std::optional<std::string>>& changes);

// Runs a program to its end (no shell), capturing both output streams. A program
// still running at the time-out is ended by its pid.
RunResult run_program(const std::vector<std::string>& argv, const RunOptions& options = {});

// A program left running for the test, ended by its pid when the owner goes.
class BackgroundProcess {
 public:
  BackgroundProcess(const std::vector<std::string>& argv, const RunOptions& options = {});
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool running();
  // Sends SIGKILL to our own child and reaps it.
  void kill();

 private:
  pid_t pid_ = -1;
};

}  // namespace testing_support
