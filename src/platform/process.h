#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace platform {

// The read end of a pipe, owned; closed by its destructor.
class ReadPipe {
 public:
  // Takes ownership of an open descriptor.
  explicit ReadPipe(int fd);
  ReadPipe(ReadPipe&& other) noexcept;
  ReadPipe& operator=(ReadPipe&& other) noexcept;
  ReadPipe(const ReadPipe&) = delete;
  ReadPipe& operator=(const ReadPipe&) = delete;
  ~ReadPipe();

  // ReadFile: blocks until bytes arrive; 0 at the end of the stream or after interrupt().
  // The error is the system error text.
  std::expected<std::size_t, std::string> read(std::span<char> buffer);

  // Makes a blocked and every later read() answer end of stream; safe from another thread.
  void interrupt();

 private:
  void close_all();
  int fd_ = -1;
  int wake_fd_ = -1;
};

// Where the child's standard output and standard error go; standard input is always inherited.
enum class ChildStreams { piped, inherited };

// A started child process. Dropping it closes our handles but never ends the child.
class ChildProcess {
 public:
  ChildProcess(pid_t pid, std::optional<ReadPipe> stdout_pipe, std::optional<ReadPipe> stderr_pipe);
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }

  // The pipe ends, each given out once; absent when not piped or already taken.
  std::optional<ReadPipe> take_stdout();
  std::optional<ReadPipe> take_stderr();

  // WaitForSingleObject + GetExitCodeProcess: blocks until the child ends. A child ended by
  // a signal gives 128 + the signal number.
  std::expected<int, std::string> wait();

  // GetExitCodeProcess without blocking: true once the child has ended.
  std::expected<bool, std::string> has_exited();

  // Blocks until the child has ended but leaves it to wait() to collect, so that its id stays
  // its own and can still be signalled safely meanwhile.
  std::expected<void, std::string> wait_until_ended();

  // The same, bounded: true once the child has ended, false when the limit passed first.
  std::expected<bool, std::string> ended_within(std::chrono::milliseconds limit);

  // Asks the child to end (SIGTERM); nothing to do once it was waited for.
  std::expected<void, std::string> terminate();

  // TerminateProcess: ends the child at once (SIGKILL); nothing to do once it was waited for.
  std::expected<void, std::string> kill();

 private:
  void release();
  std::expected<void, std::string> send(int signal);
  pid_t pid_ = -1;
  bool reaped_ = false;
  std::optional<int> exit_code_;
  std::optional<ReadPipe> stdout_;
  std::optional<ReadPipe> stderr_;
};

// CreateProcessW without a shell: program is run as given (no PATH search), each argument
// passed as one, working folder and environment inherited. The error is the system error text.
std::expected<ChildProcess, std::string> start_process(const std::filesystem::path& program,
                                                       const std::vector<std::string>& arguments, ChildStreams streams);

}  // namespace platform
