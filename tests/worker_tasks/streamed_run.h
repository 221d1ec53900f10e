#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

// A run of the built brantel whose report lines the test reads as they come, so that it can end the reading
// or signal the worker in the middle of the run. The worker is our own child, ended by its pid if still
// running when this goes.
class StreamedRun {
 public:
  // What the worker reads: the test's own standard input, a pipe whose write end the test holds, or /dev/null.
  enum class Input { inherited, pipe, null };
  struct Options {
    // Variables set (or, with std::nullopt, removed) on top of the test's environment.
    std::map<std::string, std::optional<std::string>> env;
    Input input = Input::inherited;
    // Where standard error goes; empty: nowhere.
    std::string error_file;
  };

  explicit StreamedRun(const std::vector<std::string>& args) : StreamedRun(args, Options{}) {}
  StreamedRun(const std::vector<std::string>& args, const Options& options);
  ~StreamedRun();
  StreamedRun(const StreamedRun&) = delete;
  StreamedRun& operator=(const StreamedRun&) = delete;

  // Reads lines until one satisfies `wanted`; false when the output ended or the time-out passed first.
  bool read_until(const std::function<bool(const nlohmann::json&)>& wanted,
                  std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // The reader goes away: the worker's next write finds its standard output closed.
  void close_output();
  // The test lets go of the worker's input pipe, as a desktop program that ends does.
  void close_input();
  void send_sigterm();
  void send_sigkill();
  // Reads what is left (unless closed) and waits for the worker's end: its exit status, -1 after a signal or
  // when it did not end in time.
  int finish(std::chrono::milliseconds timeout = std::chrono::seconds(60));

  const std::vector<nlohmann::json>& lines() const { return lines_; }

 private:
  // One more line, or false at the end of the output or the deadline.
  bool read_line(std::chrono::steady_clock::time_point deadline);
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int in_fd_ = -1;
  std::string pending_;
  std::vector<nlohmann::json> lines_;
  bool reaped_ = false;
  int status_ = -1;
};
