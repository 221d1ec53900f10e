/*
 * Runs a child process with its standard output and standard error piped back, while the test
 * watches its JSON report lines as they arrive. Two reader threads fill lines_ and error_ under
 * one mutex and signal changed_ on each new line and when their pipe closes. wait_for_line and
 * wait_for_exit sleep on that condition variable. The destructor kills the child only if
 * wait_for_exit has not already reaped it, then joins both readers, which end once their pipes
 * close.
 */
#include "worker_run.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

extern char** environ;

WorkerRun::WorkerRun(const std::vector<std::string>& argv) {
  int out_pipe[2], err_pipe[2];
  // O_CLOEXEC keeps the pipe ends out of the child, except for the copies dup2 makes onto 1 and 2,
  // which lose the flag and so survive the exec.
  if (pipe2(out_pipe, O_CLOEXEC) || pipe2(err_pipe, O_CLOEXEC)) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  // The copy gives the non-const char pointers posix_spawn asks for, and it lives until the spawn
  // returns.
  std::vector<std::string> args = argv;
  std::vector<char*> pointers;
  for (auto& arg : args) pointers.push_back(arg.data());
  pointers.push_back(nullptr);
  int rc = posix_spawn(&pid_, args[0].c_str(), &actions, nullptr, pointers.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent drops its write ends, so each reader sees end of file once the child and its copies
  // are gone.
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (rc != 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    throw std::runtime_error("cannot start " + args[0]);
  }
  output_reader_ = std::thread([this, fd = out_pipe[0]] { read_output(fd); });
  error_reader_ = std::thread([this, fd = err_pipe[0]] { read_error(fd); });
}

WorkerRun::~WorkerRun() {
  // A reaped pid may already belong to another process, so it is killed only while unreaped.
  if (!reaped_) {
    ::kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  output_reader_.join();
  error_reader_.join();
}

void WorkerRun::read_output(int fd) {
  std::string pending;
  char buffer[4096];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) {
    pending.append(buffer, static_cast<std::size_t>(n));
    // Text after the last newline waits in pending for more input, and it is dropped if the pipe
    // closes first.
    for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
      std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      auto parsed = nlohmann::json::parse(line, nullptr, false);
      // Only lines that begin with a brace and parse are kept, so plain log text and JSON that is
      // not an object are skipped.
      if (line.starts_with("{") && !parsed.is_discarded()) {
        std::lock_guard lock(mutex_);
        lines_.push_back(std::move(parsed));
        changed_.notify_all();
      }
    }
  }
  close(fd);
  std::lock_guard lock(mutex_);
  output_closed_ = true;
  changed_.notify_all();
}

void WorkerRun::read_error(int fd) {
  char buffer[4096];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) {
    std::lock_guard lock(mutex_);
    error_.append(buffer, static_cast<std::size_t>(n));
  }
  close(fd);
  std::lock_guard lock(mutex_);
  error_closed_ = true;
  changed_.notify_all();
}

std::optional<std::size_t> WorkerRun::wait_for_line(const LineTest& test, std::size_t from,
                                                    std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  std::optional<std::size_t> found;
  changed_.wait_for(lock, timeout, [&] {
    for (std::size_t i = from; i < lines_.size(); ++i) {
      if (test(lines_[i])) {
        found = i;
        return true;
      }
    }
    // Later wakeups scan only the lines that arrived since, and a closed output ends the wait with
    // nothing found.
    from = lines_.size();
    return output_closed_;
  });
  return found;
}

int WorkerRun::wait_for_exit(std::chrono::milliseconds timeout) {
  if (reaped_) return exit_code_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  bool ended_in_time = true;
  while (waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      ended_in_time = false;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  reaped_ = true;
  // For example, a normal exit with status 3 gives 3, while a kill at the deadline or an end by a
  // signal gives -1.
  exit_code_ = ended_in_time && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // The readers may still hold the last lines the process wrote before it ended.
  std::unique_lock lock(mutex_);
  // The wait is bounded by the later of the deadline and five seconds from now, so a run killed at
  // its deadline still gives its readers time to drain.
  changed_.wait_until(lock, std::max(deadline, std::chrono::steady_clock::now() + std::chrono::seconds(5)),
                      [this] { return output_closed_ && error_closed_; });
  return exit_code_;
}

std::vector<nlohmann::json> WorkerRun::report_lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::string WorkerRun::standard_error() const {
  std::lock_guard lock(mutex_);
  return error_;
}

WorkerRun::LineTest line_of_type(const std::string& type) {
  return [type](const nlohmann::json& line) { return line.value("type", "") == type; };
}

WorkerRun::LineTest log_line(const std::string& message) {
  return [message](const nlohmann::json& line) {
    return line.value("type", "") == "log" && line.value("message", "") == message;
  };
}
