#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/unique_fd.h"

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

// Where the child's standard output and standard error go.
enum class ChildStreams { piped, inherited };

// What a child gets beyond its program and arguments (Windows: STARTUPINFOW's hStdInput from
// CreatePipe with only the child's end inheritable, and lpEnvironment).
struct ChildOptions {
  ChildStreams streams = ChildStreams::inherited;
  // Standard input becomes a pipe that we hold and never write until our handle of the child goes:
  // its end tells the child that we are gone, however we went. Otherwise it is inherited.
  bool watched_input = false;
  // Set on top of the inherited environment, in place of an inherited entry of the same name.
  std::vector<std::pair<std::string, std::string>> environment;
  // A process group of its own (Windows: CREATE_NEW_PROCESS_GROUP), so that a terminal's Ctrl-C or
  // hang-up reaches only us, and we end the child in order.
  bool own_process_group = false;
};

// A handle on one process that never reaches another, even once the process was collected and its id
// given to a new one: a pidfd (Windows: the process HANDLE that CreateProcessW gave).
class ProcessHandle {
 public:
  // Owns an open pidfd; an empty one stands for a process already ended and collected.
  explicit ProcessHandle(UniqueFd pidfd) : fd_(std::move(pidfd)) {}

  // TerminateProcess: ends the process at once (SIGKILL); nothing to do once it has ended.
  std::expected<void, std::string> kill() const;

  // WaitForSingleObject with a limit: true once the process has ended, collected or not.
  std::expected<bool, std::string> ended_within(std::chrono::milliseconds limit) const;

 private:
  friend std::expected<bool, std::string> end_process(const ProcessHandle& process, std::chrono::milliseconds grace);
  std::expected<void, std::string> send(int signal) const;
  UniqueFd fd_;
};

// The one way a process of ours is ended: asked to end (SIGTERM), given the grace to do so, then
// killed (SIGKILL) and given a short while more. True once it has ended; it is left to its owner to
// collect. Windows: a CTRL_BREAK_EVENT to its process group, WaitForSingleObject, TerminateProcess.
std::expected<bool, std::string> end_process(const ProcessHandle& process, std::chrono::milliseconds grace);

// A started child process. Dropping it closes our handles, the watched input included, but never
// ends the child.
class ChildProcess {
 public:
  ChildProcess(pid_t pid, std::shared_ptr<const ProcessHandle> handle, std::optional<ReadPipe> stdout_pipe,
               std::optional<ReadPipe> stderr_pipe, UniqueFd watched_input);
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }

  // Shared with whoever may have to end the child from elsewhere; it stays safe to use after the
  // child was collected.
  std::shared_ptr<const ProcessHandle> handle() const { return handle_; }

  // The pipe ends, each given out once; absent when not piped or already taken.
  std::optional<ReadPipe> take_stdout();
  std::optional<ReadPipe> take_stderr();

  // WaitForSingleObject + GetExitCodeProcess: blocks until the child ends, and collects it. A child
  // ended by a signal gives 128 + the signal number.
  std::expected<int, std::string> wait();

  // GetExitCodeProcess without blocking: true once the child has ended, and then collects it.
  std::expected<bool, std::string> has_exited();

  // TerminateProcess: ends the child at once (SIGKILL); nothing to do once it has ended.
  std::expected<void, std::string> kill();

 private:
  void release();
  pid_t pid_ = -1;
  std::shared_ptr<const ProcessHandle> handle_;
  bool reaped_ = false;
  std::optional<int> exit_code_;
  std::optional<ReadPipe> stdout_;
  std::optional<ReadPipe> stderr_;
  UniqueFd watched_input_;
};

// CreateProcessW without a shell: program is run as given (no PATH search), each argument passed as
// one, working folder inherited, environment and standard input as the options say. The error is the
// system error text.
std::expected<ChildProcess, std::string> start_process(const std::filesystem::path& program,
                                                       const std::vector<std::string>& arguments,
                                                       const ChildOptions& options);

// The same with standard input and the environment inherited unchanged.
std::expected<ChildProcess, std::string> start_process(const std::filesystem::path& program,
                                                       const std::vector<std::string>& arguments, ChildStreams streams);

}  // namespace platform
