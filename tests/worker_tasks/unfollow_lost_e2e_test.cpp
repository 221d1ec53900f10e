// A tab or a browser lost right after X answered an unfollow: the answer is recorded and the run ends within
// seconds, saying what was lost. The built brantel against headless Chromium and the fake site.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "accounts_db.h"
#include "chromium_fixture.h"
#include "report_lines.h"
#include "tab_hand.h"
#include "temp_dir.h"
#include "worker_run.h"

namespace {

using nlohmann::json;
using testing::Contains;

using Clock = std::chrono::steady_clock;

// Each case builds its own directory, database, site and browser. That way the loss in the first
// case cannot affect the second.
TEST(UnfollowLost, AnAnswerReceivedIsRecordedAndTheRunEndsWithinSecondsNamingWhatWasLost) {
  struct Case {
    const char* name;
    // lose returns false when it could not crash the tab or close the browser. lost_at then yields
    // nullopt, and the test fails on the assert below.
    std::function<bool(const testing_support::Chromium&, const std::string& tab)> lose;
    std::string lost;
  };
  const Case cases[] = {
      {"the tab crashed",
       [](const testing_support::Chromium& browser, const std::string& tab) {
         return testing_support::crash_tab(browser, tab);
       },
       "The working tab crashed"},
      {"the browser closed",
       [](const testing_support::Chromium& browser, const std::string&) {
         return testing_support::close_browser(browser);
       },
       "Lost the connection to the browser: it was closed or has crashed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::TempDir dir;
    const auto db = dir / "brantel.db";
    accounts_db::create_schema(db);
    accounts_db::set_config(db, "collected_account", "me");
    accounts_db::insert_account(db, {.username = "quiet_01", .is_inactive = true});
    testing_support::FakeSite site(json{{"profiles", {{"quiet_01", json::object()}}}});
    testing_support::Chromium browser(site);

    // Lost 300 ms after the site has sent X's answer to the page.
    auto lost_at = std::async(std::launch::async, [&]() -> std::optional<Clock::time_point> {
      // The thread waits for the tab at the account's profile, then up to 60 s for the site to
      // record an unfollow.
      const auto tab = testing_support::wait_for_tab_at(browser, "https://x.com/quiet_01");
      const bool answered = site.wait_for_records(
          [](const std::vector<json>& records) {
            return std::ranges::any_of(records, [](const json& r) { return r.value("kind", "") == "unfollow"; });
          },
          std::chrono::seconds(60));
      // If either wait fails, nothing is lost and nullopt is returned.
      if (!tab || !answered) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      if (!c.lose(browser, *tab)) return std::nullopt;
      return Clock::now();
    });
    const WorkerRun run = run_brantel({"unfollow", "--cdp-url", browser.endpoint(), "--db-path", db.string(),
                                       "--delay-min", "0", "--delay-max", "0"});
    const auto ended = Clock::now();
    const auto lost = lost_at.get();
    ASSERT_TRUE(lost) << "the tab or the browser was not lost";
    // The run must end within 10 s of the loss.
    EXPECT_LT(ended - *lost, std::chrono::seconds(10));

    ASSERT_EQ(run.exit_code, 0) << run.err;
    ASSERT_GE(run.lines.size(), 2u) << run.out;
    const auto messages = log_messages(run.lines);
    EXPECT_THAT(messages, Contains("Unfollowed @quiet_01 (without subscription)")) << json(messages).dump(1);
    EXPECT_THAT(messages, Contains("Marked @quiet_01 as unfollowed, affected 1 rows"));
    EXPECT_EQ(messages.back(), "Auto unfollow failed: " + c.lost);
    // The answer received before the loss is still counted (unfollowed 1), even though the run
    // reports success false with the loss as its message.
    EXPECT_EQ(run.lines.back(), (json{{"type", "result"},
                                      {"success", false},
                                      {"count", 1},
                                      {"unfollowed", 1},
                                      {"message", c.lost},
                                      {"time", run.lines.back()["time"]}}));
    EXPECT_TRUE(accounts_db::account(db, "quiet_01")->unfollowed);
    EXPECT_EQ(accounts_db::action_logs(db).size(), 1u);
    EXPECT_EQ(site.unfollowed_handles(), std::vector<std::string>{"quiet_01"});
  }
}

}  // namespace
