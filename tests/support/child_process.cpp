/*
 * Starts test programs with posix_spawnp, each in a process group of its own. The pipes are made
 * close-on-exec, so only the copies moved onto the standard streams reach the child. run_program
 * writes stdin from a thread and polls stdout and stderr into the result until both close or the
 * time-out kills the group. BackgroundProcess leaves the program running, and kills and reaps its
 * group on kill or destruction.
 */
#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

extern char** environ;

namespace testing_support {

// A later environ entry overwrites an earlier one with the same name, and entries without '=' are
// dropped. The result is sorted by name because it is built from a std::map.
std::vector<std::string> environment_with(const std::map<std::string, std::optional<std::string>>& changes) {
  std::map<std::string, std::string> vars;
  for (char** entry = environ; *entry; ++entry) {
    std::string text = *entry;
    auto eq = text.find('=');
    if (eq != std::string::npos) vars[text.substr(0, eq)] = text.substr(eq + 1);
  }
  for (const auto& [name, value] : changes) {
    if (value)
      vars[name] = *value;
    else
      vars.erase(name);
  }
  std::vector<std::string> result;
  for (const auto& [name, value] : vars) result.push_back(name + "=" + value);
  return result;
}

namespace {

// The pointers point into texts, which must outlive the array and stay unchanged; the trailing
// nullptr ends the list as exec expects.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> result;
  for (auto& text : texts) result.push_back(text.data());
  result.push_back(nullptr);
  return result;
}

struct Spawned {
  pid_t pid;
  int in_fd, out_fd, err_fd;
};

Spawned spawn(const std::vector<std::string>& argv, const RunOptions& options, bool capture) {
  int in_pipe[2], out_pipe[2], err_pipe[2];
  // Close-on-exec keeps the pipe ends out of the child, while dup2 onto 0, 1 and 2 gives the child
  // copies without that flag.
  if (pipe2(in_pipe, O_CLOEXEC) || pipe2(out_pipe, O_CLOEXEC) || pipe2(err_pipe, O_CLOEXEC))
    throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  if (capture) {
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  }
  // posix_spawn_file_actions_addchdir_np, a glibc extension, makes the child change folder before
  // exec.
  if (!options.working_dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.working_dir.c_str());
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // A process group of its own, so a test can end the program and everything it started.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  // Group 0 makes the child the leader of a new group whose id is its pid, which is what the later
  // kill(-pid) reaches.
  posix_spawnattr_setpgroup(&attributes, 0);
  // The arguments are copied because pointers needs non-const strings to hand out char*.
  auto args = argv;
  auto env = environment_with(options.env);
  auto arg_ptrs = pointers(args);
  auto env_ptrs = pointers(env);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0].c_str(), &actions, &attributes, arg_ptrs.data(), env_ptrs.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // The child's ends are closed here in every case, so end of file on out and err arrives once the
  // child's side closes.
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (rc != 0) {
    close(in_pipe[1]);
    close(out_pipe[0]);
    close(err_pipe[0]);
    throw std::runtime_error("cannot start " + args[0]);
  }
  // Without capture the child writes to the test's own streams, and the unused read ends are
  // closed.
  if (!capture) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    return {pid, in_pipe[1], -1, -1};
  }
  return {pid, in_pipe[1], out_pipe[0], err_pipe[0]};
}

int exit_code_of(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

}  // namespace

RunResult run_program(const std::vector<std::string>& argv, const RunOptions& options) {
  Spawned child = spawn(argv, options, true);
  // Writing stdin on a thread lets a child that fills its output pipes before reading input keep
  // going. signal ignores SIGPIPE for the whole process, so if the child stops reading, write
  // fails instead of ending the test. Closing fd gives the child end of file.
  std::thread feeder([fd = child.in_fd, text = options.stdin_text] {
    signal(SIGPIPE, SIG_IGN);
    size_t written = 0;
    while (written < text.size()) {
      ssize_t n = write(fd, text.data() + written, text.size() - written);
      if (n <= 0) break;
      written += static_cast<size_t>(n);
    }
    close(fd);
  });
  RunResult result;
  auto deadline = std::chrono::steady_clock::now() + options.timeout;
  pollfd fds[2] = {{child.out_fd, POLLIN, 0}, {child.err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_streams = 2;
  while (open_streams > 0) {
    // This is the remaining time in ms, e.g. 120000 at the start with the default time-out.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      ::kill(-child.pid, SIGKILL);
      break;
    }
    // A failed poll, such as one cut short by a signal, is simply retried.
    if (poll(fds, 2, static_cast<int>(left.count())) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      // POLLHUP and POLLERR also lead to a read, which returns 0 or fails and so closes that
      // stream. A closed stream's fd is -1, which poll skips.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buffer[8192];
      ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_streams;
      }
    }
  }
  for (auto& fd : fds)
    if (fd.fd >= 0) close(fd.fd);
  int status = 0;
  // The child is reaped only after its streams close; waitpid blocks until it has exited.
  waitpid(child.pid, &status, 0);
  // The feeder is joined only after the child is gone, by which time its writes can no longer
  // block.
  feeder.join();
  result.exit_code = result.timed_out ? -1 : exit_code_of(status);
  return result;
}

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv, const RunOptions& options) {
  Spawned child = spawn(argv, options, false);
  // The write end of stdin is closed at once, so the child reads end of file.
  close(child.in_fd);
  pid_ = child.pid;
}

BackgroundProcess::~BackgroundProcess() { kill(); }

// Reaps an exited child without blocking; after that pid_ is -1 and every later call returns
// false.
bool BackgroundProcess::running() {
  if (pid_ <= 0) return false;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

void BackgroundProcess::kill() {
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGKILL);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

}  // namespace testing_support
