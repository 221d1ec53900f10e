// One run per browser: while a worker works in a browser, a second one started on the same browser ends before
// it attaches, whatever its task, its environment and however it writes the browser's address, and leaves the
// first one's tab and rows alone. Built brantel, headless Chromium, the fake site.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>

#include "accounts_db.h"
#include "chromium_fixture.h"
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
    StreamedRun first(
        with_endpoint({"check", "--config", R"({"delay_min": 60, "delay_max": 60})"}, browser_.endpoint()),
        as_in_session);
    ASSERT_TRUE(first.read_until([](const json& l) { return is_log(l, "Waiting 60 seconds before continue..."); }))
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
