// One run per browser: while a worker works in a browser, a second one started on the same browser ends before
// it attaches, whatever its task, its environment and however it writes the browser's address, and leaves the
// first one's tab and rows alone. Built brantel, headless Chromium, the fake site.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "accounts_db.h"
#include "chromium_fixture.h"
#include "common/protocol.h"
#include "streamed_run.h"
#include "temp_dir.h"
#include "worker_run.h"

namespace {

using nlohmann::json;

const json kScenario = {
    {"profiles",
     {{"ann", {{"followers", "111"}, {"articles", json::array({{{"time", "2020-01-01T00:00:00.000Z"}}})}}},
      {"ben", {{"followers", "222"}, {"articles", json::array({{{"time", "2020-02-01T00:00:00.000Z"}}})}}},
      {"old", {{"followers", "333"}}}}},
    {"following_lists", {{"alice", {{"users", json::array({{{"handle", "ann"}}, {{"handle", "ben"}}})}}}}},
};

std::string busy_message(const std::string& endpoint) {
  return "Another task is using the browser at " + endpoint + ": wait for it to end, or stop it, first";
}

bool is_log(const json& line, const std::string& message) {
  return line.value("type", "") == "log" && line.value("message", "") == message;
}

sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  return address;
}

// The browser's debugging port behind a gate: the first `held` connections wait until all of them have come (or
// a few seconds have passed) and then go through together, so that workers started at once ask the browser for
// its id at the same instant, whatever the order in which their processes came up. Later ones go straight through.
class GatedPort {
 public:
  GatedPort(int browser_port, int held)
      : browser_port_(browser_port), held_(held), fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 64) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      if (fd_ >= 0) ::close(fd_);
      throw std::runtime_error("cannot listen on a local port");
    }
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { accept_all(); });
  }
  ~GatedPort() {
    {
      std::lock_guard held(mutex_);
      ending_ = true;
      for (const int socket : sockets_) ::shutdown(socket, SHUT_RDWR);
    }
    opened_.notify_all();
    ::shutdown(fd_, SHUT_RDWR);
    acceptor_.join();
    for (auto& carrier : carriers_) carrier.join();
    ::close(fd_);
    for (const int socket : sockets_) ::close(socket);
  }
  GatedPort(const GatedPort&) = delete;
  GatedPort& operator=(const GatedPort&) = delete;

  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  void accept_all() {
    for (;;) {
      const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      std::lock_guard held(mutex_);
      sockets_.push_back(client);
      if (ending_) ::shutdown(client, SHUT_RDWR);
      carriers_.emplace_back([this, client] { carry(client); });
    }
  }

  // Waits at the gate, then carries bytes both ways until either side ends.
  void carry(int client) {
    const int browser = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    {
      std::unique_lock held(mutex_);
      if (browser >= 0) sockets_.push_back(browser);
      ++arrived_;
      opened_.notify_all();
      opened_.wait_for(held, std::chrono::seconds(10), [this] { return arrived_ >= held_ || ending_; });
      if (ending_ || browser < 0) return;
    }
    const sockaddr_in address = loopback(browser_port_);
    if (::connect(browser, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return;
    pollfd ends[] = {{client, POLLIN, 0}, {browser, POLLIN, 0}};
    char buffer[16384];
    for (;;) {
      if (::poll(ends, 2, -1) < 0) return;
      for (int from = 0; from < 2; ++from) {
        if (ends[from].revents == 0) continue;
        const ssize_t got = ::read(ends[from].fd, buffer, sizeof buffer);
        if (got <= 0) {
          ::shutdown(ends[1 - from].fd, SHUT_RDWR);
          return;
        }
        for (ssize_t sent = 0; sent < got;) {
          const ssize_t wrote = ::write(ends[1 - from].fd, buffer + sent, static_cast<std::size_t>(got - sent));
          if (wrote <= 0) return;
          sent += wrote;
        }
      }
    }
  }

  int browser_port_;
  int held_;
  int fd_;
  int port_ = 0;
  std::mutex mutex_;
  std::condition_variable opened_;
  int arrived_ = 0;
  bool ending_ = false;
  std::vector<int> sockets_;
  std::vector<std::thread> carriers_;
  std::thread acceptor_;
};

class OneRunPerBrowser : public testing::Test {
 protected:
  void SetUp() override {
    accounts_db::create_schema(db_);
    for (const char* handle : {"ann", "ben"}) accounts_db::insert_account(db_, {.username = handle});
    accounts_db::insert_account(db_,
                                {.username = "old", .last_checked_at = "2024-01-01T00:00:00", .is_inactive = true});
  }

  std::vector<std::string> with_endpoint(std::vector<std::string> args, const std::string& endpoint) const {
    args.insert(args.end(), {"--cdp-url", endpoint, "--db-path", db_.string()});
    return args;
  }

  // What a run stores of each account.
  std::vector<std::string> rows() const {
    std::vector<std::string> shown;
    for (const auto& a : accounts_db::accounts(db_)) {
      shown.push_back(a.username + " " + std::to_string(a.followers_count) + " " + a.last_checked_at.value_or("-") +
                      (a.is_inactive ? " inactive" : "") + (a.unfollowed ? " unfollowed" : ""));
    }
    return shown;
  }

  // The id the browser reports for itself.
  std::string browser_id() const {
    const json version = json::parse(testing_support::http_get_local(browser_.port(), "/json/version"));
    const std::string url = version.value("webSocketDebuggerUrl", "");
    return url.substr(url.rfind('/') + 1);
  }

  // The browser's tabs by id, with their addresses: a navigation or a new tab changes them.
  std::vector<std::pair<std::string, std::string>> tabs() const {
    std::vector<std::pair<std::string, std::string>> shown;
    for (const json& target : browser_.list_targets()) {
      if (target.value("type", "") == "page") shown.emplace_back(target.value("id", ""), target.value("url", ""));
    }
    std::sort(shown.begin(), shown.end());
    return shown;
  }

  testing_support::TempDir dir_;
  std::filesystem::path db_ = dir_ / "brantel.db";
  testing_support::FakeSite site_{kScenario};
  testing_support::Chromium browser_{site_};
};

TEST_F(OneRunPerBrowser, ASecondWorkerOnTheSameBrowserEndsBeforeAttachingUntilTheFirstIsGone) {
  struct Second {
    const char* task;
    std::vector<std::string> args;
    const char* failure_prefix;
    bool leveled;
    const char* counter;
  };
  const Second seconds[] = {
      {"collect", {"collect", "--username", "alice"}, "Collection failed: ", true, "inserted"},
      {"check", {"check", "--config", R"({"delay_min": 0, "delay_max": 0})"}, "Check failed: ", true, "inserted"},
      {"recheck", {"recheck", "--config", R"({"delay_min": 0, "delay_max": 0})"}, "Recheck failed: ", false, "updated"},
      {"unfollow", {"unfollow", "--delay-min", "0", "--delay-max", "0"}, "Auto unfollow failed: ", false, "unfollowed"},
  };
  // The first worker runs as a desktop session starts it. Another worker of the user may meet the same browser
  // started elsewhere (cron, sudo -u, a service, a sandboxed terminal), or given the address as it was typed.
  using Environment = std::map<std::string, std::optional<std::string>>;
  const testing_support::TempDir session_runtime;
  const testing_support::TempDir elsewhere;
  const Environment in_session = {{"XDG_RUNTIME_DIR", session_runtime.path().string()}};
  const auto in_session_but = [&](const Environment& changes) {
    Environment env = changes;
    env.insert(in_session.begin(), in_session.end());
    return env;
  };
  struct Way {
    const char* name;
    std::string endpoint;
    Environment env;
  };
  const std::string port = std::to_string(browser_.port());
  const std::string debugger_url = "ws://127.0.0.1:" + port + "/devtools/browser/" + browser_id();
  const Way ways[] = {
      {"the same address", browser_.endpoint(), in_session},
      {"a trailing slash, another TMPDIR and HOME", browser_.endpoint() + "/",
       in_session_but({{"TMPDIR", elsewhere.path().string()}, {"HOME", elsewhere.path().string()}})},
      {"no XDG_RUNTIME_DIR", browser_.endpoint(), {{"XDG_RUNTIME_DIR", std::nullopt}}},
      {"another XDG_RUNTIME_DIR", browser_.endpoint(), {{"XDG_RUNTIME_DIR", elsewhere.path().string()}}},
      {"localhost", "http://localhost:" + port, in_session},
      {"LocalHost, a trailing slash", "http://LocalHost:" + port + "/", in_session},
      {"the browser's debugger address", debugger_url, in_session},
      {"its debugger address with a trailing slash", debugger_url + "/", in_session},
      {"its debugger address with a query", debugger_url + "?again", in_session},
      {"ws:// without a path", "ws://127.0.0.1:" + port, in_session},
  };
  struct End {
    const char* name;
    void (StreamedRun::*signal)();
  };
  const End ends[] = {{"the first stops", &StreamedRun::send_sigterm},
                      {"the first is killed", &StreamedRun::send_sigkill}};
  for (const auto& end : ends) {
    SCOPED_TRACE(end.name);
    accounts_db::execute(db_, "UPDATE following_users SET last_checked_at = NULL WHERE username != 'old'");

    StreamedRun::Options as_in_session;
    as_in_session.env = in_session;
    // Held after its first account by a wait that no slow machine sees the end of: only a signal ends it.
    StreamedRun first(
        with_endpoint({"check", "--config", R"({"delay_min": 86400, "delay_max": 86400})"}, browser_.endpoint()),
        as_in_session);
    ASSERT_TRUE(first.read_until([](const json& l) { return is_log(l, "Waiting 86400 seconds before continue..."); }))
        << json(first.lines()).dump(1);
    const auto tabs_while_first_works = tabs();
    const auto rows_while_first_works = rows();

    for (const auto& way : ways) {
      SCOPED_TRACE(way.name);
      for (const auto& second : seconds) {
        SCOPED_TRACE(second.task);
        testing_support::RunOptions options;
        options.env = way.env;
        const WorkerRun refused = run_brantel(with_endpoint(second.args, way.endpoint), options);
        EXPECT_EQ(refused.exit_code, 0) << refused.err;
        EXPECT_FALSE(std::any_of(refused.lines.begin(), refused.lines.end(), [](const json& l) {
          return is_log(l, "Connecting to Chrome browser...");
        })) << refused.out;
        EXPECT_EQ(refused.lines.size(), 2u) << refused.out;
        if (refused.lines.size() != 2) continue;
        EXPECT_EQ(refused.lines[0]["message"], second.failure_prefix + busy_message(way.endpoint));
        EXPECT_EQ(refused.lines[0].value("level", ""), second.leveled ? "error" : "");
        const json& result = refused.lines[1];
        EXPECT_EQ(result["type"], "result");
        EXPECT_EQ(result["success"], false);
        EXPECT_EQ(result["count"], 0);
        EXPECT_EQ(result[second.counter], 0);
        EXPECT_EQ(result["message"], busy_message(way.endpoint));
      }
    }
    EXPECT_EQ(tabs(), tabs_while_first_works);
    EXPECT_EQ(rows(), rows_while_first_works);
    EXPECT_TRUE(site_.unfollows().empty());

    (first.*end.signal)();
    first.finish(std::chrono::seconds(20));
    EXPECT_EQ(accounts_db::account(db_, "ann")->followers_count, 111);
    EXPECT_FALSE(accounts_db::account(db_, "ben")->last_checked_at.has_value());

    const WorkerRun next =
        run_brantel(with_endpoint({"check", "--config", R"({"delay_min": 0, "delay_max": 0})"}, browser_.endpoint()));
    EXPECT_TRUE(std::any_of(next.lines.begin(), next.lines.end(), [](const json& l) {
      return is_log(l, "Connecting to Chrome browser...");
    })) << next.out;
    ASSERT_FALSE(next.lines.empty()) << next.out << next.err;
    EXPECT_EQ(next.lines.back()["message"], "Check complete") << next.out;
    EXPECT_EQ(next.lines.back()["count"], 1);
    EXPECT_EQ(accounts_db::account(db_, "ben")->followers_count, 222);
    EXPECT_EQ(accounts_db::account(db_, "old")->followers_count, 0);
  }
}

// Workers started at the same instant on one browser: one works it, and every other is refused before it says a
// word of its own or touches a control file, which belong to the run that holds the browser.
TEST_F(OneRunPerBrowser, OfWorkersStartedAtOnceOneWorksAndEveryOtherEndsBeforeItBegins) {
  struct Task {
    const char* name;
    std::vector<std::string> args;
    const char* failure_prefix;
    const char* complete;
    std::string_view control_file;  // one that its start would clear
  };
  const Task collect{"collect",
                     {"collect", "--username", "alice"},
                     "Collection failed: ",
                     "Collection complete",
                     protocol::kCollectorStopFile};
  const Task check{"check",
                   {"check", "--config", R"({"delay_min": 0, "delay_max": 0})"},
                   "Check failed: ",
                   "Check complete",
                   protocol::kCheckerPauseFile};
  // In the order of their start; each round starts them all at once.
  const std::vector<std::vector<const Task*>> rounds = {{&collect, &check, &collect, &check, &collect, &check},
                                                        {&check, &collect, &check, &collect, &check, &collect}};
  const auto control_file = [&](const Task& task) { return dir_ / std::string(task.control_file); };
  for (const auto& tasks : rounds) {
    SCOPED_TRACE(std::string(tasks.front()->name) + " started first");
    accounts_db::execute(db_, "UPDATE following_users SET last_checked_at = NULL WHERE username != 'old'");
    std::ofstream(control_file(collect)) << protocol::kStopWord;
    std::ofstream(control_file(check)) << protocol::kPauseWord;

    const GatedPort gate(browser_.port(), static_cast<int>(tasks.size()));
    std::vector<std::unique_ptr<StreamedRun>> runs;
    for (const Task* task : tasks)
      runs.push_back(std::make_unique<StreamedRun>(with_endpoint(task->args, gate.endpoint())));
    for (auto& run : runs) EXPECT_EQ(run->finish(std::chrono::seconds(120)), 0);

    std::vector<std::size_t> working;
    for (std::size_t i = 0; i < runs.size(); ++i) {
      const auto& lines = runs[i]->lines();
      if (!lines.empty() && lines.back().value("message", "") == tasks[i]->complete) working.push_back(i);
    }
    ASSERT_EQ(working.size(), 1u) << "not exactly one worked";
    for (std::size_t i = 0; i < runs.size(); ++i) {
      if (i == working.front()) continue;
      SCOPED_TRACE("the refused " + std::string(tasks[i]->name) + " started " + std::to_string(i + 1) + ".");
      const auto& refusal = runs[i]->lines();
      EXPECT_FALSE(std::any_of(refusal.begin(), refusal.end(), [](const json& l) {
        return is_log(l, "Connecting to Chrome browser...");
      })) << json(refusal).dump(1);
      EXPECT_EQ(refusal.size(), 2u) << json(refusal).dump(1);
      if (refusal.size() != 2) continue;
      EXPECT_EQ(refusal[0]["message"], tasks[i]->failure_prefix + busy_message(gate.endpoint()));
      EXPECT_EQ(refusal[1]["type"], "result");
      EXPECT_EQ(refusal[1]["message"], busy_message(gate.endpoint()));
    }
    // The working run clears its own kind's file; the other kind's runs were all refused.
    const Task& refused_kind = tasks[working.front()] == &collect ? check : collect;
    EXPECT_TRUE(std::filesystem::exists(control_file(refused_kind)))
        << "a refused " << refused_kind.name << " cleared " << refused_kind.control_file;
  }
}

// An address names the browser that answers on its host and port: one whose path names another browser, or no
// browser at all, reaches none, and says so.
TEST_F(OneRunPerBrowser, AnAddressNamingNoBrowserThereFailsPlainlyAndTouchesNothing) {
  const std::string where = "127.0.0.1:" + std::to_string(browser_.port());
  const std::string addresses[] = {
      "ws://" + where + "/devtools/browser/00000000-0000-0000-0000-000000000000",
      "ws://" + where + "/devtools/page/" + browser_id(),
  };
  const auto tabs_before = tabs();
  const auto rows_before = rows();
  for (const auto& address : addresses) {
    SCOPED_TRACE(address);
    const WorkerRun ended =
        run_brantel(with_endpoint({"check", "--config", R"({"delay_min": 0, "delay_max": 0})"}, address));
    EXPECT_EQ(ended.exit_code, 0) << ended.err;
    ASSERT_FALSE(ended.lines.empty()) << ended.out;
    const std::string failure = address + " names no browser at http://" + where;
    EXPECT_EQ(ended.lines.back()["message"], failure) << ended.out;
    EXPECT_EQ(ended.lines.back()["success"], false);
    EXPECT_TRUE(std::any_of(ended.lines.begin(), ended.lines.end(), [&](const json& l) {
      return is_log(l, "Check failed: " + failure);
    })) << ended.out;
  }
  EXPECT_EQ(tabs(), tabs_before);
  EXPECT_EQ(rows(), rows_before);
}

}  // namespace
