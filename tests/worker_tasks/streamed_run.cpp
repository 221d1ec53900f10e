/*
 * Starts the built worker as a child process with its standard output on a pipe, and parses each
 * output line that opens with a brace as JSON as soon as it arrives. The constructor forks and
 * execs the worker. read_until and finish both pull output through read_line, which keeps
 * unfinished text in pending_ and appends each parsed line to lines_. finish reaps the child and
 * records its status; the destructor kills and waits on a child that finish never reaped. The
 * close methods set their descriptor to -1, so a second close does nothing and read_line stops
 * reading.
 */
#include "streamed_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

#include "child_process.h"

namespace {

using Clock = std::chrono::steady_clock;

// Gives the time left in the form poll takes as its time-out. For example, a deadline 1500 ms away
// gives 1500; a deadline already passed gives 0, so poll only checks readiness and does not wait.
int milliseconds_until(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Builds the null-terminated char* array that execve expects. The pointers point into `texts`, so
// `texts` must outlive the result and must not be resized while it is in use.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> raw;
  for (auto& text : texts) raw.push_back(text.data());
  raw.push_back(nullptr);
  return raw;
}

}  // namespace

StreamedRun::StreamedRun(const std::vector<std::string>& args, const Options& options) {
  // BRANTEL_EXE is argv[0] and also the path that execve runs.
  std::vector<std::string> argv{BRANTEL_EXE};
  argv.insert(argv.end(), args.begin(), args.end());
  auto environment = testing_support::environment_with(options.env);
  // Built before the fork: the child only calls what is safe there.
  const auto raw_args = pointers(argv);
  const auto raw_environment = pointers(environment);
  // O_CLOEXEC closes the child's inherited copies of the pipe ends at exec. Without it the child
  // would keep the write end of its own input pipe, and close_input would never give it end of
  // file.
  int out[2];
  // -1 marks the input pipe as unused when the input is inherited or /dev/null.
  int in[2] = {-1, -1};
  if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (options.input == Input::pipe && pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // A descriptor made by dup2 does not carry close-on-exec, so the pipe end moved onto standard
    // output survives execve.
    dup2(out[1], STDOUT_FILENO);
    const int null = open("/dev/null", O_RDWR);
    const char* error_path = options.error_file.empty() ? "/dev/null" : options.error_file.c_str();
    dup2(open(error_path, O_WRONLY | O_CREAT | O_TRUNC, 0600), STDERR_FILENO);
    if (options.input == Input::pipe) dup2(in[0], STDIN_FILENO);
    // With Input::inherited, standard input is left as the test's own.
    if (options.input == Input::null) dup2(null, STDIN_FILENO);
    execve(raw_args[0], raw_args.data(), raw_environment.data());
    // Reached only when execve failed. _exit leaves the forked copy of the test's stdio buffers
    // and exit handlers alone; 127 becomes the exit status that finish reports.
    _exit(127);
  }
  // The parent drops its write end so that read returns 0 once the child, the only remaining
  // writer, has exited.
  close(out[1]);
  out_fd_ = out[0];
  if (options.input == Input::pipe) {
    // Only the child now reads this pipe, so close_input gives it end of file.
    close(in[0]);
    in_fd_ = in[1];
  }
}

StreamedRun::~StreamedRun() {
  close_input();
  close_output();
  // Only a child that finish did not reap is killed, then waited on so it does not stay behind as
  // a zombie.
  if (!reaped_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

// Hands out complete lines from pending_ first and polls only when no newline is buffered. Lines
// that do not start with '{' are dropped: for "ready\n{...}\n" the first line is skipped and the
// second is parsed. A line that starts with '{' but is not valid JSON makes parse throw. Text
// after the last newline stays in pending_ when the output ends.
bool StreamedRun::read_line(Clock::time_point deadline) {
  while (out_fd_ >= 0) {
    if (const auto end = pending_.find('\n'); end != std::string::npos) {
      const std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      if (!line.starts_with("{")) continue;
      lines_.push_back(nlohmann::json::parse(line));
      return true;
    }
    pollfd ready{out_fd_, POLLIN, 0};
    // 0 means the deadline passed, and a negative value is a poll error; both end the read.
    if (poll(&ready, 1, milliseconds_until(deadline)) <= 0) return false;
    char buffer[4096];
    const ssize_t got = read(out_fd_, buffer, sizeof buffer);
    if (got <= 0) return false;
    pending_.append(buffer, static_cast<std::size_t>(got));
  }
  return false;
}

// One deadline covers every line read here. Lines that `wanted` rejects still stay in lines_.
bool StreamedRun::read_until(const std::function<bool(const nlohmann::json&)>& wanted,
                             std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (read_line(deadline)) {
    if (wanted(lines_.back())) return true;
  }
  return false;
}

void StreamedRun::close_output() {
  if (out_fd_ >= 0) close(out_fd_);
  out_fd_ = -1;
}

void StreamedRun::close_input() {
  if (in_fd_ >= 0) close(in_fd_);
  in_fd_ = -1;
}

void StreamedRun::send_sigterm() { kill(pid_, SIGTERM); }

void StreamedRun::send_sigkill() { kill(pid_, SIGKILL); }

// Drains the output until it ends or the deadline passes. It then checks waitpid every 20 ms
// against the same deadline. For example, with a 60 s time-out and output that closed after 2 s,
// the child has about 58 s left to exit.
int StreamedRun::finish(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  // After close_output, read_line returns false at once, so the wait starts straight away.
  while (read_line(deadline)) {
  }
  while (!reaped_) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      reaped_ = true;
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    } else if (Clock::now() >= deadline) {
      // The deadline passed with the child still running. status_ stays -1 because the child's
      // status is not read.
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      reaped_ = true;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  return status_;
}
