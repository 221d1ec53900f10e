#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/system_error.h"

extern char** environ;

namespace platform {

namespace {

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

int exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// A pipe whose both ends close on exec, so children started by other threads never hold them.
struct PipeEnds {
  int read_end = -1;
  int write_end = -1;
};

std::expected<PipeEnds, std::string> open_pipe() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return std::unexpected(system_error_text(errno));
  return PipeEnds{ends[0], ends[1]};
}

// Owns the spawn attribute objects so every early return destroys them.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// Children must not start with signals blocked by whichever of our threads started them.
void clear_signal_mask(SpawnSetup& setup) {
  sigset_t empty;
  sigemptyset(&empty);
  posix_spawnattr_setsigmask(&setup.attributes, &empty);
  posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGMASK);
}

}  // namespace

ReadPipe::ReadPipe(int fd) : fd_(fd), wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

ReadPipe::ReadPipe(ReadPipe&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), wake_fd_(std::exchange(other.wake_fd_, -1)) {}

ReadPipe& ReadPipe::operator=(ReadPipe&& other) noexcept {
  if (this != &other) {
    close_all();
    fd_ = std::exchange(other.fd_, -1);
    wake_fd_ = std::exchange(other.wake_fd_, -1);
  }
  return *this;
}

ReadPipe::~ReadPipe() { close_all(); }

void ReadPipe::close_all() {
  close_fd(fd_);
  close_fd(wake_fd_);
}

std::expected<std::size_t, std::string> ReadPipe::read(std::span<char> buffer) {
  if (fd_ < 0) return std::unexpected(system_error_text(EBADF));
  for (;;) {
    pollfd watched[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    int ready = ::poll(watched, wake_fd_ >= 0 ? 2 : 1, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(system_error_text(errno));
    }
    if (wake_fd_ >= 0 && (watched[1].revents & POLLIN)) return 0;
    ssize_t count = ::read(fd_, buffer.data(), buffer.size());
    if (count >= 0) return static_cast<std::size_t>(count);
    if (errno == EINTR || errno == EAGAIN) continue;
    return std::unexpected(system_error_text(errno));
  }
}

void ReadPipe::interrupt() {
  if (wake_fd_ < 0) return;
  std::uint64_t one = 1;
  [[maybe_unused]] auto written = ::write(wake_fd_, &one, sizeof one);
}

ChildProcess::ChildProcess(pid_t pid, std::optional<ReadPipe> stdout_pipe, std::optional<ReadPipe> stderr_pipe)
    : pid_(pid), stdout_(std::move(stdout_pipe)), stderr_(std::move(stderr_pipe)) {}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      reaped_(other.reaped_),
      exit_code_(other.exit_code_),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    release();
    pid_ = std::exchange(other.pid_, -1);
    reaped_ = other.reaped_;
    exit_code_ = other.exit_code_;
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
  }
  return *this;
}

ChildProcess::~ChildProcess() { release(); }

// Closing a handle must not end the child, but a child nobody waits for stays a zombie
// until we exit; a detached waiter collects it whenever it ends.
void ChildProcess::release() {
  stdout_.reset();
  stderr_.reset();
  if (pid_ <= 0 || reaped_) return;
  pid_t pid = std::exchange(pid_, -1);
  try {
    std::thread([pid] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // Without a thread the child is only collected when the program ends.
  }
}

std::optional<ReadPipe> ChildProcess::take_stdout() { return std::exchange(stdout_, std::nullopt); }

std::optional<ReadPipe> ChildProcess::take_stderr() { return std::exchange(stderr_, std::nullopt); }

std::expected<int, std::string> ChildProcess::wait() {
  if (exit_code_) return *exit_code_;
  if (pid_ <= 0) return std::unexpected(system_error_text(ECHILD));
  int status = 0;
  pid_t done;
  while ((done = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
  }
  if (done < 0) return std::unexpected(system_error_text(errno));
  reaped_ = true;
  exit_code_ = exit_code_of(status);
  return *exit_code_;
}

std::expected<bool, std::string> ChildProcess::has_exited() {
  if (exit_code_) return true;
  if (pid_ <= 0) return std::unexpected(system_error_text(ECHILD));
  int status = 0;
  pid_t done;
  while ((done = ::waitpid(pid_, &status, WNOHANG)) < 0 && errno == EINTR) {
  }
  if (done < 0) return std::unexpected(system_error_text(errno));
  if (done == 0) return false;
  reaped_ = true;
  exit_code_ = exit_code_of(status);
  return true;
}

std::expected<void, std::string> ChildProcess::wait_until_ended() {
  if (exit_code_) return {};
  if (pid_ <= 0) return std::unexpected(system_error_text(ECHILD));
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0)
    if (errno != EINTR) return std::unexpected(system_error_text(errno));
  return {};
}

std::expected<bool, std::string> ChildProcess::ended_within(std::chrono::milliseconds limit) {
  if (exit_code_) return true;
  if (pid_ <= 0) return std::unexpected(system_error_text(ECHILD));
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      if (errno == EINTR) continue;
      return std::unexpected(system_error_text(errno));
    }
    if (info.si_pid != 0) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::expected<void, std::string> ChildProcess::send(int signal) {
  // Once collected, the pid may already belong to someone else.
  if (reaped_) return {};
  if (pid_ <= 0) return std::unexpected(system_error_text(ESRCH));
  if (::kill(pid_, signal) != 0) return std::unexpected(system_error_text(errno));
  return {};
}

std::expected<void, std::string> ChildProcess::terminate() { return send(SIGTERM); }

std::expected<void, std::string> ChildProcess::kill() { return send(SIGKILL); }

std::expected<ChildProcess, std::string> start_process(const std::filesystem::path& program,
                                                       const std::vector<std::string>& arguments,
                                                       ChildStreams streams) {
  PipeEnds out, err;
  if (streams == ChildStreams::piped) {
    auto out_pipe = open_pipe();
    if (!out_pipe) return std::unexpected(out_pipe.error());
    out = *out_pipe;
    auto err_pipe = open_pipe();
    if (!err_pipe) {
      close_fd(out.read_end);
      close_fd(out.write_end);
      return std::unexpected(err_pipe.error());
    }
    err = *err_pipe;
  }

  SpawnSetup setup;
  clear_signal_mask(setup);
  if (streams == ChildStreams::piped) {
    posix_spawn_file_actions_adddup2(&setup.actions, out.write_end, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&setup.actions, err.write_end, STDERR_FILENO);
  }

  std::string program_text = program.string();
  std::vector<std::string> texts;
  texts.reserve(arguments.size() + 1);
  texts.push_back(program_text);
  texts.insert(texts.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& text : texts) argv.push_back(text.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program_text.c_str(), &setup.actions, &setup.attributes, argv.data(), environ);
  close_fd(out.write_end);
  close_fd(err.write_end);
  if (rc != 0) {
    close_fd(out.read_end);
    close_fd(err.read_end);
    return std::unexpected(system_error_text(rc));
  }
  if (streams == ChildStreams::inherited) return ChildProcess(pid, std::nullopt, std::nullopt);
  return ChildProcess(pid, ReadPipe(out.read_end), ReadPipe(err.read_end));
}

}  // namespace platform
