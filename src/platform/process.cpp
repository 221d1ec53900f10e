/*
 * Starts child processes with posix_spawn, with optional pipes on standard output and error, a
 * watched standard input, a merged environment and an own process group. Each child also gets a
 * pidfd, wrapped in a shared ProcessHandle, so signals and waits never reach a process that later
 * reuses the id. ChildProcess keeps the pid, that handle, the pipe ends and a cached exit code;
 * wait and has_exited collect it through waitpid, and release hands an uncollected pid to a
 * detached waiter thread. ReadPipe pairs a read end with an eventfd, so another thread can make a
 * blocked read return.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

// Debian's glibc 2.36 declares these without C linkage.
extern "C" {
#include <sys/pidfd.h>
}

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/system_error.h"

// POSIX requires a program to declare environ itself; it is the live environment that
// environment_with copies.
extern char** environ;

namespace platform {

namespace {

// Leaves -1 behind, so a second call, as from a destructor after a move, closes nothing.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// A normal exit gives its status, and a signal gives 128 plus its number, so SIGKILL (9) gives
// 137. Anything else gives -1.
int exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Both ends of a pipe, each closed on exec so that children started by other threads never hold
// them, and closed here on every path unless handed on.
struct Pipe {
  UniqueFd read_end;
  UniqueFd write_end;
};

std::expected<void, std::string> open_pipe(Pipe& pipe) {
  int ends[2];
  // dup2 in the spawn file actions clears close-on-exec on its copy, so the child still gets the
  // ends placed on 0, 1 and 2.
  if (::pipe2(ends, O_CLOEXEC) != 0) return std::unexpected(system_error_text(errno));
  pipe.read_end = UniqueFd(ends[0]);
  pipe.write_end = UniqueFd(ends[1]);
  return {};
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
  // A copy would destroy the same spawn objects twice.
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// Children must not start with signals blocked by whichever of our threads started them.
void set_attributes(SpawnSetup& setup, bool own_process_group) {
  sigset_t empty;
  sigemptyset(&empty);
  posix_spawnattr_setsigmask(&setup.attributes, &empty);
  // The mask set above takes effect only with this flag. A pgroup of 0 makes the child's own pid
  // its group id.
  short flags = POSIX_SPAWN_SETSIGMASK;
  if (own_process_group) {
    posix_spawnattr_setpgroup(&setup.attributes, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&setup.attributes, flags);
}

// Our environment with the given entries set over it, as the exec calls want it.
struct Environment {
  std::vector<std::string> entries;
  std::vector<char*> pointers;
};

// Keeps each inherited entry whose name is not set here, then appends the settings. For example,
// environ "LANG=en", "LANGUAGE=x" with setting LANG=C gives "LANGUAGE=x", "LANG=C". The name must
// be followed by '=' to match, so LANGUAGE survives.
Environment environment_with(const std::vector<std::pair<std::string, std::string>>& settings) {
  Environment environment;
  for (char** entry = environ; *entry; ++entry) {
    std::string_view text(*entry);
    auto set_here = [&](const auto& setting) {
      return text.size() > setting.first.size() && text.starts_with(setting.first) && text[setting.first.size()] == '=';
    };
    if (std::none_of(settings.begin(), settings.end(), set_here)) environment.entries.emplace_back(text);
  }
  for (const auto& [name, value] : settings) environment.entries.push_back(name + "=" + value);
  // The pointers are taken only once entries is complete, because growing the vector would move
  // short strings and change their data().
  for (auto& entry : environment.entries) environment.pointers.push_back(entry.data());
  environment.pointers.push_back(nullptr);
  return environment;
}

// Waits for the pidfd to become readable, which it does once the process has ended.
std::expected<bool, std::string> poll_for_end(int pidfd, std::chrono::milliseconds limit) {
  // The deadline is fixed once, so retries after EINTR never stretch the total wait.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd watched{pidfd, POLLIN, 0};
    // A deadline already passed turns into a timeout of 0, which is a single check without
    // blocking.
    int ready = ::poll(&watched, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (errno != EINTR) return std::unexpected(system_error_text(errno));
  }
}

// After a kill the system still needs a moment to take the process down.
constexpr std::chrono::milliseconds kAfterKill{2000};

}  // namespace

std::expected<void, std::string> ProcessHandle::send(int signal) const {
  // An empty handle stands for a process already collected, so there is nothing to signal. ESRCH
  // likewise means it has ended.
  if (!fd_) return {};
  if (::pidfd_send_signal(fd_.get(), signal, nullptr, 0) == 0 || errno == ESRCH) return {};
  return std::unexpected(system_error_text(errno));
}

std::expected<void, std::string> ProcessHandle::kill() const { return send(SIGKILL); }

std::expected<bool, std::string> ProcessHandle::ended_within(std::chrono::milliseconds limit) const {
  if (!fd_) return true;
  return poll_for_end(fd_.get(), limit);
}

// Returns early on an error, or when SIGTERM was enough within the grace. For example, a grace of
// 5000 ms can wait about 7 s in all, counting the kill.
std::expected<bool, std::string> end_process(const ProcessHandle& process, std::chrono::milliseconds grace) {
  if (auto asked = process.send(SIGTERM); !asked) return std::unexpected(asked.error());
  auto ended = process.ended_within(grace);
  if (!ended || *ended) return ended;
  if (auto killed = process.kill(); !killed) return std::unexpected(killed.error());
  return process.ended_within(kAfterKill);
}

// If eventfd fails, wake_fd_ is -1: read then watches only the pipe, and interrupt does nothing.
ReadPipe::ReadPipe(int fd) : fd_(fd), wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

// The moved-from pipe is left with both descriptors at -1, so its destructor closes nothing.
ReadPipe::ReadPipe(ReadPipe&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), wake_fd_(std::exchange(other.wake_fd_, -1)) {}

ReadPipe& ReadPipe::operator=(ReadPipe&& other) noexcept {
  if (this != &other) {
    // The descriptors held so far are closed before the other's are taken.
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
  // A moved-from pipe answers EBADF.
  if (fd_ < 0) return std::unexpected(system_error_text(EBADF));
  for (;;) {
    pollfd watched[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    // Waits with no timeout, on the eventfd only when there is one.
    int ready = ::poll(watched, wake_fd_ >= 0 ? 2 : 1, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(system_error_text(errno));
    }
    // The wake check comes before reading, so interrupt wins even while data waits. The counter is
    // never read back, so it stays set and every later read returns 0 too.
    if (wake_fd_ >= 0 && (watched[1].revents & POLLIN)) return 0;
    // poll also wakes on hang-up; read then gives 0 once the writer's end is closed and the buffer
    // is empty.
    ssize_t count = ::read(fd_, buffer.data(), buffer.size());
    if (count >= 0) return static_cast<std::size_t>(count);
    if (errno == EINTR || errno == EAGAIN) continue;
    return std::unexpected(system_error_text(errno));
  }
}

// Adds 1 to the eventfd counter. The descriptor does not block, so a write that fails is simply
// dropped.
void ReadPipe::interrupt() {
  if (wake_fd_ < 0) return;
  std::uint64_t one = 1;
  [[maybe_unused]] auto written = ::write(wake_fd_, &one, sizeof one);
}

ChildProcess::ChildProcess(pid_t pid, std::shared_ptr<const ProcessHandle> handle, std::optional<ReadPipe> stdout_pipe,
                           std::optional<ReadPipe> stderr_pipe, UniqueFd watched_input)
    : pid_(pid),
      handle_(std::move(handle)),
      stdout_(std::move(stdout_pipe)),
      stderr_(std::move(stderr_pipe)),
      watched_input_(std::move(watched_input)) {}

// The moved-from object gets pid -1, so its release starts no waiter.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      handle_(std::move(other.handle_)),
      reaped_(other.reaped_),
      exit_code_(other.exit_code_),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)),
      watched_input_(std::move(other.watched_input_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // The child held so far is released first, so it still gets its waiter.
    release();
    pid_ = std::exchange(other.pid_, -1);
    handle_ = std::move(other.handle_);
    reaped_ = other.reaped_;
    exit_code_ = other.exit_code_;
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
    watched_input_ = std::move(other.watched_input_);
  }
  return *this;
}

ChildProcess::~ChildProcess() { release(); }

// Closing a handle must not end the child, but a child nobody waits for stays a zombie
// until we exit; a detached waiter collects it whenever it ends.
void ChildProcess::release() {
  stdout_.reset();
  stderr_.reset();
  // Closing our write end gives the child end of stream on its watched standard input.
  watched_input_ = UniqueFd();
  handle_.reset();
  // A pid already collected, or a moved-from pid, needs no waiter.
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

// The exchange leaves nullopt, so a second call gives nothing.
std::optional<ReadPipe> ChildProcess::take_stdout() { return std::exchange(stdout_, std::nullopt); }

std::optional<ReadPipe> ChildProcess::take_stderr() { return std::exchange(stderr_, std::nullopt); }

std::expected<int, std::string> ChildProcess::wait() {
  // Once collected, the cached code answers every later call, since waitpid on that pid would
  // fail.
  if (exit_code_) return *exit_code_;
  if (pid_ <= 0) return std::unexpected(system_error_text(ECHILD));
  int status = 0;
  pid_t done;
  while ((done = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
  }
  if (done < 0) return std::unexpected(system_error_text(errno));
  // Marked collected, so release starts no waiter thread.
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
  // With WNOHANG, waitpid returns 0 while the child still runs.
  if (done == 0) return false;
  reaped_ = true;
  exit_code_ = exit_code_of(status);
  return true;
}

std::expected<void, std::string> ChildProcess::kill() {
  // There is no handle only after a move, which is reported as ESRCH.
  if (!handle_) return std::unexpected(system_error_text(ESRCH));
  return handle_->kill();
}

std::expected<ChildProcess, std::string> start_process(const std::filesystem::path& program,
                                                       const std::vector<std::string>& arguments,
                                                       const ChildOptions& options) {
  const bool piped = options.streams == ChildStreams::piped;
  Pipe out, err, in;
  if (piped) {
    if (auto opened = open_pipe(out); !opened) return std::unexpected(opened.error());
    if (auto opened = open_pipe(err); !opened) return std::unexpected(opened.error());
  }
  // The child reads from in's read end; we keep the write end and never write to it.
  if (options.watched_input)
    if (auto opened = open_pipe(in); !opened) return std::unexpected(opened.error());

  SpawnSetup setup;
  set_attributes(setup, options.own_process_group);
  if (piped) {
    posix_spawn_file_actions_adddup2(&setup.actions, out.write_end.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&setup.actions, err.write_end.get(), STDERR_FILENO);
  }
  if (options.watched_input) posix_spawn_file_actions_adddup2(&setup.actions, in.read_end.get(), STDIN_FILENO);

  std::string program_text = program.string();
  std::vector<std::string> texts;
  texts.reserve(arguments.size() + 1);
  // argv[0] is the program path as given.
  texts.push_back(program_text);
  texts.insert(texts.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& text : texts) argv.push_back(text.data());
  argv.push_back(nullptr);
  Environment environment = environment_with(options.environment);

  pid_t pid = -1;
  // posix_spawn returns its error number instead of setting errno.
  int rc = ::posix_spawn(&pid, program_text.c_str(), &setup.actions, &setup.attributes, argv.data(),
                         environment.pointers.data());
  // Our copies of the child's ends are closed on every path. Otherwise a reader would never see
  // end of stream once the child exits.
  out.write_end = UniqueFd();
  err.write_end = UniqueFd();
  in.read_end = UniqueFd();
  if (rc != 0) return std::unexpected(system_error_text(rc));

  // Only a child that the system has already collected, as it does while SIGCHLD is ignored, is
  // gone before this; its handle then answers as for any ended process.
  UniqueFd pidfd(::pidfd_open(pid, 0));
  // On any failure other than ESRCH, the child is killed and collected so that no untracked child
  // is left; errno is saved before those calls overwrite it.
  if (!pidfd && errno != ESRCH) {
    int error = errno;
    // Not collected yet, so the id is still this child's.
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(system_error_text(error));
  }
  std::optional<ReadPipe> stdout_pipe, stderr_pipe;
  if (piped) {
    // release hands the raw descriptors over, so each is then owned only by its ReadPipe.
    stdout_pipe.emplace(out.read_end.release());
    stderr_pipe.emplace(err.read_end.release());
  }
  // After ESRCH the pidfd is empty, and the handle answers as for an ended process.
  return ChildProcess(pid, std::make_shared<const ProcessHandle>(std::move(pidfd)), std::move(stdout_pipe),
                      std::move(stderr_pipe), std::move(in.write_end));
}

std::expected<ChildProcess, std::string> start_process(const std::filesystem::path& program,
                                                       const std::vector<std::string>& arguments,
                                                       ChildStreams streams) {
  // The default options leave standard input inherited, the environment unchanged and the process
  // group shared.
  ChildOptions options;
  options.streams = streams;
  return start_process(program, arguments, options);
}

}  // namespace platform
