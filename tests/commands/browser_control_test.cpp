/*
 * Drives the start_chrome, stop_chrome, is_chrome_running and is_chrome_installed commands through
 * the CommandFixture dispatcher against real processes. The fixture puts a recording pkill stub
 * first on PATH and offers candidate executables. Tests can then read which kill commands ran,
 * which arguments a started browser got, and whether a handle sits in state->chrome. Browsers are
 * either headless chromium behind a wrapper script or shell scripts that only sleep, and /proc is
 * read for their pids, process groups, descriptors and environment. Tests that need port 9222 skip
 * when something else answers there, and TearDown kills any stored child.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <future>
#include <sstream>
#include <string>
#include <thread>

#include "command_fixture.h"
#include "commands/task_commands.h"
#include "commands/task_runner.h"

namespace {

using testing_support::read_file;
using testing_support::write_file;

// Something of the test's own answering on the debugging port.
class PortListener {
 public:
  PortListener() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    int reuse = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(9222);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    listening_ = bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && listen(fd_, 16) == 0;
  }
  // Closing the socket frees the port for the tests that follow.
  ~PortListener() { close(fd_); }
  bool listening() const { return listening_; }

 private:
  int fd_ = -1;
  bool listening_ = false;
};

// Polls every 100 ms until the condition holds or bound passes (30 s by default). The last call
// after the loop gives a condition that turns true right at the deadline one more chance.
bool wait_until(const std::function<bool()>& condition, std::chrono::seconds bound = std::chrono::seconds(30)) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return condition();
}

// Candidates are a missing path, then a wrapper that starts Debian's chromium headless with
// the product's own two arguments; the kill command is a recording stub first on PATH.
class BrowserControlTest : public CommandFixture {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(temp / "bin");
    const auto kill_command_stub = temp / "bin" / "pkill";
    // The stub only appends its arguments, one call per line, to kills.log and ends nothing, so
    // tests compare lines such as "-KILL -x chrome".
    write_executable(kill_command_stub, "#!/bin/sh\necho \"$@\" >> '" + (temp / "kills.log").string() + "'\n");
    // Prepending temp/bin makes the stub shadow the system pkill for every command the dispatcher
    // runs.
    setenv("PATH", ((temp / "bin").string() + ":" + getenv("PATH")).c_str(), 1);
    // The command line is written aside and renamed, so the test never reads half of it.
    const std::string args_file = (temp / "chrome-args").string();
    // The wrapper writes its arguments one per line, then execs chromium with fixed flags followed
    // by those arguments. Because it execs, the stored handle's pid is the browser itself.
    write_executable(temp / "chrome-wrapper",
                     "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + args_file + ".part' && mv '" + args_file + ".part' '" +
                         args_file +
                         "'\nexec /usr/bin/chromium --headless --no-sandbox --disable-gpu --disable-quic "
                         "--no-first-run --disable-background-networking --disable-component-update --disable-sync "
                         "\"$@\"\n");
    CommandFixture::SetUp();
  }

  void TearDown() override {
    // A failed test must not leave its browser behind: end our own child by its pid.
    if (auto controller = state->chrome.lock()) {
      // Either lock can fail once poisoned, so both are checked. Clearing the slot after kill
      // leaves no handle behind for the fixture's own teardown.
      if (auto slot = (*controller)->process.lock(); slot && **slot) {
        (void)(**slot)->kill();
        **slot = std::nullopt;
      }
    }
    CommandFixture::TearDown();
  }

  // The first candidate does not exist, so start_chrome must skip past it to reach the wrapper.
  std::vector<std::filesystem::path> chrome_candidates() override {
    return {temp / "no-chrome-here", temp / "chrome-wrapper"};
  }

  static void write_executable(const std::filesystem::path& path, const std::string& content) {
    write_file(path, content);
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  }

  std::string kills() {
    std::error_code error;
    // Yields an empty string when no kill command ran, because the stub creates the log only on
    // its first call.
    return std::filesystem::exists(temp / "kills.log", error) ? read_file(temp / "kills.log") : "";
  }

  // True only while the process slot holds a handle; a slot whose lock fails counts as none.
  bool stored_chrome() {
    auto controller = state->chrome.lock();
    auto slot = (*controller)->process.lock();
    return slot && (*slot)->has_value();
  }

  bool port_answers() { return answer_text(call("is_chrome_running")) == "true"; }

  void require_free_port() {
    // The tests below need to own port 9222, because an answering port changes what start_chrome
    // does.
    if (is_debug_port_open()) GTEST_SKIP() << "something else answers on 127.0.0.1:9222";
  }
};

TEST_F(BrowserControlTest, StartsARealChromiumAndStopsIt) {
  require_free_port();
  EXPECT_EQ(answer_text(call("is_chrome_installed")), "true");
  EXPECT_EQ(answer_text(call("start_chrome")), "null");
  // Each start runs the kill command for both process names before it launches anything.
  EXPECT_EQ(kills(), "-KILL -x chrome\n-KILL -x chromium\n");
  // start_chrome does not wait for the new process, so its command line shows up a little later.
  ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(temp / "chrome-args"); }));
  EXPECT_EQ(read_file(temp / "chrome-args"),
            "--remote-debugging-port=9222\n--user-data-dir=" + (data_dir() / "chrome_data").string() + "\n");
  EXPECT_TRUE(std::filesystem::is_directory(data_dir() / "chrome_data"));
  EXPECT_TRUE(stored_chrome());
  ASSERT_TRUE(wait_until([&] { return port_answers(); })) << "chromium never opened its debugging port";

  EXPECT_EQ(answer_text(call("stop_chrome")), "null");
  EXPECT_FALSE(stored_chrome());
  // stop_chrome clears the handle at once, but the process exits and the port closes only later,
  // hence the wait.
  EXPECT_TRUE(wait_until([&] { return !port_answers(); })) << "chromium still answers after stop_chrome";
  EXPECT_EQ(answer_text(call("stop_chrome")), "null");
}

TEST_F(BrowserControlTest, AnAnsweringPortStartsAndKillsNothing) {
  PortListener listener;
  // Binding can fail when something already answers on the port; the test only needs the port to
  // answer.
  ASSERT_TRUE(listener.listening() || is_debug_port_open());
  EXPECT_EQ(answer_text(call("start_chrome")), "null");
  // With the port answering, start_chrome kills nothing, launches nothing and stores nothing.
  // is_chrome_running still reports true from the port alone.
  EXPECT_EQ(kills(), "");
  EXPECT_FALSE(std::filesystem::exists(temp / "chrome-args"));
  EXPECT_FALSE(stored_chrome());
  EXPECT_EQ(answer_text(call("is_chrome_running")), "true");
  EXPECT_EQ(answer_text(call("stop_chrome")), "null");
}

TEST_F(BrowserControlTest, ASecondStartBeforeThePortAnswersReplacesTheStoredHandle) {
  require_free_port();
  // A browser that never opens the port: each start records its pid and keeps running.
  const auto pids_file = temp / "started-pids";
  write_executable(temp / "silent-browser", "#!/bin/sh\necho $$ >> '" + pids_file.string() + "'\nexec sleep 120\n");
  dispatcher->chrome_candidates = {temp / "silent-browser"};

  EXPECT_EQ(answer_text(call("start_chrome")), "null");
  EXPECT_EQ(answer_text(call("start_chrome")), "null");
  // Two starts give four kill lines. Since the stub ends nothing, both sleeping scripts survive.
  EXPECT_EQ(kills(), "-KILL -x chrome\n-KILL -x chromium\n-KILL -x chrome\n-KILL -x chromium\n");
  ASSERT_TRUE(wait_until([&] {
    std::error_code error;
    // Both scripts append their pids asynchronously, so the test waits for two complete lines
    // before reading them.
    return std::filesystem::exists(pids_file, error) && std::ranges::count(read_file(pids_file), '\n') == 2;
  }));
  std::istringstream pids(read_file(pids_file));
  pid_t first = 0, second = 0;
  pids >> first >> second;

  {
    auto controller = state->chrome.lock();
    auto slot = (*controller)->process.lock();
    if (slot && **slot)
      EXPECT_EQ((**slot)->pid(), second);
    else
      ADD_FAILURE() << "no browser stored";
  }
  // Replacing the handle closed it without ending that browser.
  EXPECT_EQ(::kill(first, 0), 0);

  EXPECT_EQ(answer_text(call("stop_chrome")), "null");
  EXPECT_FALSE(stored_chrome());
  EXPECT_TRUE(wait_until([&] { return ::kill(second, 0) != 0; })) << "the stored browser still runs";
  EXPECT_EQ(::kill(first, 0), 0);
  ::kill(first, SIGKILL);
}

// A Ctrl-C or hang-up of the terminal we were started from reaches our process group; the user's
// signed-in browser must not be in it.
TEST_F(BrowserControlTest, TheStartedBrowserLeadsAProcessGroupOfItsOwn) {
  require_free_port();
  write_executable(temp / "silent-browser", "#!/bin/sh\nexec sleep 120\n");
  dispatcher->chrome_candidates = {temp / "silent-browser"};
  EXPECT_EQ(answer_text(call("start_chrome")), "null");
  pid_t browser = 0;
  {
    auto controller = state->chrome.lock();
    auto slot = (*controller)->process.lock();
    ASSERT_TRUE(slot && **slot) << "no browser stored";
    browser = (**slot)->pid();
  }
  // A pgid equal to the pid makes the browser a group leader, and its group differs from the
  // test's own.
  EXPECT_EQ(::getpgid(browser), browser);
  EXPECT_NE(::getpgid(browser), ::getpgid(0));
  EXPECT_EQ(answer_text(call("stop_chrome")), "null");
}

// What each descriptor of a process points at, "pipe:[inode]" for a pipe's end.
std::vector<std::string> descriptor_targets(pid_t pid, bool skip_standard_streams = false) {
  std::vector<std::string> targets;
  std::error_code error;
  // The error_code overloads make a vanished process give an empty list rather than throw.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    if (skip_standard_streams && std::stoi(entry.path().filename().string()) <= 2) continue;
    targets.push_back(std::filesystem::read_symlink(entry.path(), error).string());
  }
  return targets;
}

// The value of one variable in a process's environment, absent when it has none.
std::optional<std::string> environment_value(pid_t pid, const std::string& name) {
  std::istringstream entries(read_file("/proc/" + std::to_string(pid) + "/environ"));
  for (std::string entry; std::getline(entries, entry, '\0');)
    if (entry.starts_with(name + "=")) return entry.substr(name.size() + 1);
  return std::nullopt;
}

// The worker's input is a pipe only this program may hold: a browser that held it too would keep
// the worker from noticing that the program is gone.
TEST_F(BrowserControlTest, ABrowserStartedDuringARunGetsNeitherTheWorkersInputNorItsVariable) {
  require_free_port();
  const auto worker_pid_file = temp / "worker-pid";
  write_executable(temp / "worker", "#!/bin/sh\necho $$ > '" + worker_pid_file.string() + ".part' && mv '" +
                                        worker_pid_file.string() + ".part' '" + worker_pid_file.string() +
                                        "'\ni=0\nwhile [ ! -e '" + (temp / "go").string() +
                                        "' ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done\n");
  // run_worker runs on another thread because it returns only once the worker script exits.
  auto run = std::async(std::launch::async, [&] {
    return run_worker(temp / "worker", (data_dir() / "brantel.db").string(), state->db, state->workers, events.sink(),
                      collector_profile(std::nullopt));
  });
  // Lets the worker go on every way out of the test, before the run's end is awaited.
  struct Release {
    std::filesystem::path go;
    ~Release() { write_file(go, ""); }
  } release{temp / "go"};
  ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(worker_pid_file); }));
  const pid_t worker = std::stoi(read_file(worker_pid_file));
  const auto worker_input = std::filesystem::read_symlink("/proc/" + std::to_string(worker) + "/fd/0").string();
  // Skipping 0–2 leaves this program's own pipe ends. Exactly one of them must point at the
  // worker's input pipe.
  const auto ours = descriptor_targets(::getpid(), true);
  EXPECT_TRUE(worker_input.starts_with("pipe:") && std::ranges::count(ours, worker_input) == 1)
      << "the worker's input " << worker_input << " is a pipe whose other end this program holds";
  EXPECT_EQ(environment_value(worker, "BRANTEL_WATCH_PARENT"), std::string("stdin"));

  const auto pids_file = temp / "started-pids";
  write_executable(temp / "silent-browser", "#!/bin/sh\necho $$ >> '" + pids_file.string() + "'\nexec sleep 120\n");
  dispatcher->chrome_candidates = {temp / "silent-browser"};
  EXPECT_EQ(answer_text(call("start_chrome")), "null");
  // If no handle was stored, start_chrome found the port answering and launched nothing, so there
  // is no browser to inspect.
  if (!stored_chrome()) GTEST_SKIP() << "something else began to answer on 127.0.0.1:9222 meanwhile";
  ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(pids_file); }));
  const pid_t browser = std::stoi(read_file(pids_file));
  // The browser must hold no descriptor to the worker's pipe and must not inherit the variable.
  EXPECT_EQ(std::ranges::count(descriptor_targets(browser), worker_input), 0);
  EXPECT_EQ(environment_value(browser, "BRANTEL_WATCH_PARENT"), std::nullopt);

  EXPECT_EQ(answer_text(call("stop_chrome")), "null");
  write_file(release.go, "");
  // Sixty seconds matches the worker's own wait limit.
  ASSERT_EQ(run.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_TRUE(run.get().has_value());
}

TEST_F(BrowserControlTest, StopWithNothingStoredSucceedsEveryTime) {
  EXPECT_EQ(answer_text(call("stop_chrome")), "null");
  EXPECT_EQ(answer_text(call("stop_chrome")), "null");
  // Stopping with nothing stored runs no kill command and succeeds each time.
  EXPECT_EQ(kills(), "");
}

TEST_F(BrowserControlTest, FailedStartsRunTheKillCommandAndStoreNothing) {
  require_free_port();
  write_file(temp / "not-executable", "");
  write_file(temp / "a-file", "");
  struct Case {
    const char* name;
    std::vector<std::filesystem::path> candidates;
    std::filesystem::path appdata;
    std::string error;
  };
  // Each case fails at a different step. No candidate exists; APPDATA names a file, so the profile
  // folder cannot be made; or the candidate is an empty file without execute permission.
  const Case cases[] = {
      {"no Chrome installed",
       {temp / "none", temp / "nor-here"},
       temp.path(),
       "error: 未找到 Chrome，请确保已安装 Chrome 浏览器"},
      {"profile folder cannot be made",
       {temp / "chrome-wrapper"},
       temp / "a-file",
       "error: 创建 Chrome 数据目录失败: Not a directory (os error 20)"},
      {"Chrome cannot be started",
       {temp / "not-executable"},
       temp.path(),
       "error: 启动 Chrome 失败: Permission denied (os error 13)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing the log lets each case see only its own kill lines.
    std::filesystem::remove(temp / "kills.log");
    dispatcher->chrome_candidates = c.candidates;
    setenv("APPDATA", c.appdata.c_str(), 1);
    EXPECT_EQ(answer_text(call("start_chrome")), c.error);
    // The kill command runs before each failing step, so every case shows both kill lines.
    EXPECT_EQ(kills(), "-KILL -x chrome\n-KILL -x chromium\n");
    EXPECT_FALSE(stored_chrome());
  }
  dispatcher->chrome_candidates = cases[0].candidates;
  EXPECT_EQ(answer_text(call("is_chrome_installed")), "false");
  // The wrapper never ran, because its case failed while making the profile folder.
  EXPECT_FALSE(std::filesystem::exists(temp / "chrome-args"));
}

TEST_F(BrowserControlTest, PoisonedLocksFailTheCommandsThatTakeThem) {
  {
    auto controller = state->chrome.lock();
    ASSERT_TRUE(controller);
    poison((*controller)->process);
  }
  // Poisoning only the inner process lock fails stop_chrome.
  EXPECT_EQ(answer_text(call("stop_chrome")), "error: poisoned lock: another task failed inside");

  poison(state->chrome);
  for (const char* command : {"start_chrome", "stop_chrome", "is_chrome_running"}) {
    SCOPED_TRACE(command);
    EXPECT_EQ(answer_text(call(command)), "error: poisoned lock: another task failed inside");
  }
  // is_chrome_installed takes neither lock, so it still answers. The empty kill log shows
  // start_chrome failed on the lock before running any kill command.
  EXPECT_EQ(answer_text(call("is_chrome_installed")), "true");
  EXPECT_EQ(kills(), "");
}

}  // namespace
