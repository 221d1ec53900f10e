// A run whose X tab has crashed ("Aw, Snap!": its page crashed, or the system killed its renderer) brings the tab
// back and goes on, or ends at once saying so: the built brantel against headless Chromium and the fake site.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "accounts_db.h"
#include "cdp/connection.h"
#include "chromium_fixture.h"
#include "report_lines.h"
#include "site_time.h"
#include "streamed_run.h"
#include "tab_hand.h"
#include "temp_dir.h"

namespace {

using nlohmann::json;
using testing::HasSubstr;
using Clock = std::chrono::steady_clock;

const std::vector<std::string> kAccounts = {"first", "second", "third"};
const std::string kHome = "https://x.com/home";
const std::string kSignedIn = "me";
const std::string kTabCrashed = "The working tab crashed";
// What "within seconds" means here; the old wait on a crashed page was 30 s.
constexpr auto kPromptly = std::chrono::seconds(10);
constexpr int kCommandTimeoutMs = 10000;

enum class Task { check, unfollow, collect };
enum class Crash { page_crashed, renderer_killed };
enum class When { before_run, between_accounts };

struct Case {
  const char* name;
  Task task;
  Crash crash;
  When when;
  // Whether the run may end saying the tab crashed rather than go on: an unfollow that meets the crash between two
  // accounts stops rather than act in a tab that failed it.
  bool may_end = false;
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

const Case kCases[] = {
    {"check, page crashed before the run", Task::check, Crash::page_crashed, When::before_run},
    {"check, renderer killed before the run", Task::check, Crash::renderer_killed, When::before_run},
    {"unfollow, page crashed before the run", Task::unfollow, Crash::page_crashed, When::before_run},
    {"unfollow, renderer killed before the run", Task::unfollow, Crash::renderer_killed, When::before_run},
    // Told no handle, the collect reads the signed-in account from the page that the tab showed.
    {"collect, page crashed before the run", Task::collect, Crash::page_crashed, When::before_run},
    {"check, page crashed between accounts", Task::check, Crash::page_crashed, When::between_accounts},
    {"check, renderer killed between accounts", Task::check, Crash::renderer_killed, When::between_accounts},
    {"unfollow, page crashed between accounts", Task::unfollow, Crash::page_crashed, When::between_accounts, true},
    {"unfollow, renderer killed between accounts", Task::unfollow, Crash::renderer_killed, When::between_accounts,
     true},
};

json scenario() {
  json profiles = json::object();
  for (const auto& handle : kAccounts)
    profiles[handle] = {{"replies_tab", false}, {"articles", {{{"time", testing_support::site_time_days_ago(1)}}}}};
  json users = json::array();
  for (const auto& handle : kAccounts) users.push_back({{"handle", handle}});
  return {{"signed_in", kSignedIn}, {"profiles", profiles}, {"following_lists", {{kSignedIn, {{"users", users}}}}}};
}

// The system ends every renderer of the browser, found by their pids in the browser's own list of its processes;
// true once the tab's page was told crashed.
bool kill_renderers(const testing_support::Chromium& browser, const std::string& target_id) {
  auto connection = cdp::Connection::open(browser.endpoint(), cdp::deadline_after(kCommandTimeoutMs));
  if (!connection) return false;
  cdp::Connection& c = **connection;
  auto attached = c.call("Target.attachToTarget", {{"targetId", target_id}, {"flatten", true}}, "",
                         cdp::deadline_after(kCommandTimeoutMs));
  auto processes = c.call("SystemInfo.getProcessInfo", json::object(), "", cdp::deadline_after(kCommandTimeoutMs));
  if (!attached || !processes) return false;
  int killed = 0;
  for (const json& process : processes->value("processInfo", json::array())) {
    if (process.value("type", "") != "renderer") continue;
    if (::kill(static_cast<pid_t>(process.value("id", 0)), SIGKILL) == 0) ++killed;
  }
  const std::string session_id = attached->value("sessionId", "");
  auto crashed = c.wait_for_event(
      [&](const cdp::Event& e) { return e.session_id == session_id && e.method == "Inspector.targetCrashed"; },
      cdp::deadline_after(kCommandTimeoutMs));
  c.close();
  return killed > 0 && crashed.has_value();
}

std::string profile(const std::string& handle) { return "https://x.com/" + handle; }

bool is_result(const json& line) { return line.value("type", "") == "result"; }

class CrashedTab : public testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    accounts_db::create_schema(db_);
    for (const auto& handle : kAccounts) accounts_db::insert_account(db_, {.username = handle, .is_inactive = true});
  }

  bool crash(const std::string& target_id) {
    return GetParam().crash == Crash::page_crashed ? testing_support::crash_tab(browser_, target_id)
                                                   : kill_renderers(browser_, target_id);
  }

  // Once the tab's own document is up: the address comes before it, while the empty first document still shows.
  bool loaded(const std::string& target_id, const std::string& address) {
    const std::string shown = "location.href === " + json(address).dump() + " && document.readyState === 'complete'";
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < deadline) {
      if (testing_support::evaluate_in_tab(browser_, target_id, shown).value_or(false) == true) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  std::vector<std::string> args() const {
    if (GetParam().task == Task::collect)
      return {"collect", "--cdp-url", browser_.endpoint(), "--db-path", db_.string()};
    if (GetParam().task == Task::check)
      return {"check",
              "--cdp-url",
              browser_.endpoint(),
              "--db-path",
              db_.string(),
              "--config",
              R"({"months": 6, "delay_min": 3, "delay_max": 3})"};
    return {"unfollow",    "--cdp-url", browser_.endpoint(), "--db-path", db_.string(),
            "--delay-min", "0",         "--delay-max",       "0"};
  }

  // The line after which the first account is done and the next not yet begun.
  static bool first_done(const json& line) {
    if (GetParam().task == Task::check) return line.value("type", "") == "check";
    return line.value("message", "") == "Marked @first as unfollowed, affected 1 rows";
  }

  // Within kPromptly the run shows `next` in its tab or ends; true when it went on.
  static bool goes_on_or_ends(StreamedRun& run, const testing_support::Chromium& browser, const std::string& next) {
    const auto deadline = Clock::now() + kPromptly;
    while (Clock::now() < deadline) {
      if (testing_support::wait_for_tab_at(browser, next, std::chrono::milliseconds(100))) return true;
      if (run.read_until(is_result, std::chrono::milliseconds(100))) return false;
    }
    ADD_FAILURE() << "the run neither went on to " << next << " nor ended within " << kPromptly.count() << " s";
    return false;
  }

  // Every account worked, and the run ended as complete.
  void expect_all_done(const std::vector<json>& lines) {
    const json result = lines.back();
    if (GetParam().task == Task::check) {
      std::vector<std::string> checked;
      for (const json& line : lines)
        if (line.value("type", "") == "check") checked.push_back(line.value("username", ""));
      EXPECT_EQ(checked, kAccounts);
      EXPECT_EQ(result.value("message", ""), "Check complete");
    } else if (GetParam().task == Task::collect) {
      std::vector<std::string> collected;
      for (const json& line : lines)
        if (line.value("type", "") == "user") collected.push_back(line.value("username", ""));
      EXPECT_EQ(collected, kAccounts);
      EXPECT_EQ(result.value("message", ""), "Collection complete");
    } else {
      EXPECT_EQ(site_.unfollowed_handles(), kAccounts);
      EXPECT_EQ(result.value("message", ""), "Auto unfollow complete");
    }
    EXPECT_EQ(result.value("success", false), true) << result.dump();
  }

  testing_support::TempDir dir_;
  std::filesystem::path db_ = dir_ / "brantel.db";
  testing_support::FakeSite site_{scenario()};
  testing_support::Chromium browser_{site_, {.start_urls = {kHome}}};
};

TEST_P(CrashedTab, TheRunBringsTheTabBackOrEndsSayingSo) {
  const Case& c = GetParam();
  const auto tab = testing_support::wait_for_tab_at(browser_, kHome, std::chrono::seconds(10));
  ASSERT_TRUE(tab);
  // A page that crashes while it still loads is replaced by the load, and the browser refuses to crash a tab whose
  // navigation is pending; the person's tab had shown its page.
  ASSERT_TRUE(loaded(*tab, kHome)) << "the home page did not load";
  if (c.when == When::before_run) {
    ASSERT_TRUE(crash(*tab)) << "the tab was not crashed";
  }

  StreamedRun run(args());
  bool went_on = true;
  if (c.when == When::before_run) {
    went_on = goes_on_or_ends(run, browser_,
                              c.task == Task::collect ? profile(kSignedIn) + "/following" : profile(kAccounts[0]));
  } else {
    ASSERT_TRUE(run.read_until(first_done, std::chrono::seconds(60))) << "the first account was not done";
    ASSERT_TRUE(crash(*tab)) << "the tab was not crashed";
    went_on = goes_on_or_ends(run, browser_, profile(kAccounts[1]));
  }
  EXPECT_EQ(run.finish(std::chrono::seconds(120)), 0);
  const auto& lines = run.lines();
  ASSERT_FALSE(lines.empty());
  ASSERT_TRUE(is_result(lines.back())) << lines.back().dump();
  std::string log;
  for (const auto& message : log_messages(lines)) log += message + "\n";
  SCOPED_TRACE("the worker's log:\n" + log);
  for (const auto& message : log_messages(lines)) EXPECT_THAT(message, testing::Not(HasSubstr("did not answer")));
  if (went_on) {
    expect_all_done(lines);
  } else {
    EXPECT_TRUE(c.may_end) << "the run ended: " << lines.back().dump();
    EXPECT_EQ(lines.back().value("message", ""), kTabCrashed) << lines.back().dump();
    EXPECT_EQ(lines.back().value("success", true), false);
  }
}

INSTANTIATE_TEST_SUITE_P(Runs, CrashedTab, testing::ValuesIn(kCases));

}  // namespace
