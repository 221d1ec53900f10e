#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// A brantel run whose report lines the test reads while it goes on, so that it can
// write a control file at a chosen line. Ended by its pid when the owner goes.
class WorkerRun {
 public:
  explicit WorkerRun(const std::vector<std::string>& argv);
  ~WorkerRun();
  WorkerRun(const WorkerRun&) = delete;
  WorkerRun& operator=(const WorkerRun&) = delete;

  using LineTest = std::function<bool(const nlohmann::json&)>;
  // The index of the first report line from `from` on that passes the test, once it arrives.
  std::optional<std::size_t> wait_for_line(const LineTest& test, std::size_t from = 0,
                                           std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // The exit status, or -1 when the run did not end in time (it is then ended) or ended by a signal.
  int wait_for_exit(std::chrono::milliseconds timeout = std::chrono::seconds(120));

  // Every line of standard output that parses as JSON, in order.
  std::vector<nlohmann::json> report_lines() const;
  std::string standard_error() const;

 private:
  void read_output(int fd);
  void read_error(int fd);

  pid_t pid_ = -1;
  bool reaped_ = false;
  int exit_code_ = -1;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<nlohmann::json> lines_;
  std::string error_;
  bool output_closed_ = false;
  bool error_closed_ = false;
  std::thread output_reader_;
  std::thread error_reader_;
};

// Line tests for the common cases.
WorkerRun::LineTest line_of_type(const std::string& type);
WorkerRun::LineTest log_line(const std::string& message);
