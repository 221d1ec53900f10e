// The collect task of the built brantel against headless Chromium and the fake site.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <set>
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
using testing::ElementsAre;
using testing::Not;

// Each test gets a fresh temporary directory holding a database with the schema. `collect` runs
// the built brantel's collect task against that database and the given browser.
class CollectRun : public testing::Test {
 protected:
  void SetUp() override { accounts_db::create_schema(db_); }

  WorkerRun collect(const testing_support::Chromium& browser, const std::optional<std::string>& handle) {
    std::vector<std::string> args{"collect", "--cdp-url", browser.endpoint(), "--db-path", db_.string()};
    // Without a handle no `--username` is passed, and the run must work out the account from the
    // browser's tabs.
    if (handle) args.insert(args.end(), {"--username", *handle});
    return run_brantel(args);
  }

  testing_support::TempDir dir_;
  std::filesystem::path db_ = dir_ / "brantel.db";
};

// The result message expected whenever the browser goes away during a run.
const std::string kBrowserLost = "Lost the connection to the browser: it was closed or has crashed";

// URLs of all page-type targets, used to check which tabs a run navigated or left as they were.
std::vector<std::string> page_urls(const testing_support::Chromium& browser) {
  std::vector<std::string> urls;
  for (const json& target : browser.list_targets()) {
    if (target.value("type", "") == "page") urls.push_back(target.value("url", ""));
  }
  return urls;
}

// The start tab at `url` has read its document once its title is the page's.
void wait_for_page_title(const testing_support::Chromium& browser, const std::string& url) {
  // Polls the targets every 20 ms for up to 20 s. `FAIL()` only records the failure and returns
  // from this helper; the calling test goes on.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    for (const json& target : browser.list_targets()) {
      if (target.value("url", "") == url && target.value("title", "").ends_with("/ X")) return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  FAIL() << url << " never showed its page";
}

// Checks the run's last line is its only result line, with `count` and `inserted` both equal to
// `count`.
void expect_result(const WorkerRun& run, bool success, std::int64_t count, const std::string& message) {
  ASSERT_EQ(run.exit_code, 0) << run.err;
  ASSERT_FALSE(run.lines.empty()) << run.out << run.err;
  const json& result = run.lines.back();
  EXPECT_EQ(result["type"], "result");
  EXPECT_EQ(result["success"], success);
  EXPECT_EQ(result["count"], count);
  EXPECT_EQ(result["inserted"], count);
  EXPECT_EQ(result["message"], message);
  EXPECT_EQ(lines_of_type(run.lines, "result").size(), 1u);
}

// 62 cells with 60 distinct handles: "noface" (null avatar), "twice" three times, "stored", and
// user0001 to user0057. With batches of 20 and a 300 ms load delay, the list only grows as it is
// scrolled.
TEST_F(CollectRun, SixtyAccountsAcrossScrollPassesEachOnce) {
  // 62 cells, 60 handles: "twice" stands twice in the first pass and comes back in a later one, "stored" is in
  // the table already.
  json users = json::array({{{"handle", "noface"}, {"avatar", nullptr}}, {{"handle", "twice"}}, {{"handle", "twice"}}});
  for (int i = 1; i <= 57; ++i) {
    if (i == 29) users.push_back({{"handle", "stored"}});
    // Pads to four digits: 7 becomes "user0007" and 29 becomes "user0029"; this holds only for i
    // below 100.
    users.push_back({{"handle", "user" + std::string(i < 10 ? "000" : "00") + std::to_string(i)}});
    if (i == 56) users.push_back({{"handle", "twice"}});
  }
  testing_support::FakeSite site(
      json{{"following_lists", {{"alice", {{"users", users}, {"batch", 20}, {"load_delay_ms", 300}}}}}});
  testing_support::Chromium browser(site);
  // An existing row whose avatar and inactive flag must survive the run untouched, though its
  // handle is still reported once.
  accounts_db::insert_account(db_, {.username = "stored", .avatar_url = "kept.jpg", .is_inactive = true});

  const std::string before = worker_local_time(std::chrono::system_clock::now());
  const WorkerRun run = collect(browser, "alice");
  // One second is added to the upper bound so that a stamp made within the run's last second, at
  // second resolution, still falls in the window.
  const std::string after = worker_local_time(std::chrono::system_clock::now() + std::chrono::seconds(1));
  expect_result(run, true, 60, "Collection complete");

  std::multiset<std::string> reported;
  for (const json& user : lines_of_type(run.lines, "user")) {
    reported.insert(user["username"].get<std::string>());
    EXPECT_TRUE(user["display_name"].is_null());
    if (user["username"] == "noface") {
      EXPECT_TRUE(user["avatar_url"].is_null());
    } else {
      EXPECT_THAT(user["avatar_url"].get<std::string>(), testing::HasSubstr("profile_images"));
    }
  }
  EXPECT_EQ(reported.size(), 60u);
  // The multiset and set sizes together prove no handle was reported twice, "twice" included.
  EXPECT_EQ(std::set<std::string>(reported.begin(), reported.end()).size(), 60u);
  EXPECT_EQ(reported.count("user0001"), 1u);
  EXPECT_EQ(reported.count("user0057"), 1u);
  EXPECT_EQ(reported.count("twice"), 1u);
  EXPECT_EQ(reported.count("stored"), 1u);

  const auto rows = accounts_db::accounts(db_);
  // 59 new rows plus the existing "stored" row.
  ASSERT_EQ(rows.size(), 60u);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.username);
    if (row.username == "stored") {
      EXPECT_EQ(row.avatar_url, "kept.jpg");
      EXPECT_TRUE(row.is_inactive);
      continue;
    }
    EXPECT_EQ(row.display_name, std::nullopt);
    EXPECT_EQ(row.avatar_url.has_value(), row.username != "noface");
    EXPECT_TRUE(accounts_db::is_local_timestamp(row.created_at)) << row.created_at;
    EXPECT_TRUE(stamped_between(row.created_at, before, after))
        << row.created_at << " not in " << before << ".." << after;
    EXPECT_EQ(row.created_at, row.updated_at);
  }

  const auto messages = log_messages(run.lines);
  ASSERT_GE(messages.size(), 8u);
  EXPECT_EQ(messages[0], "Connecting to Chrome browser...");
  EXPECT_EQ(messages[1], "Target user: @alice");
  EXPECT_EQ(messages[2], "Navigating to following page: https://x.com/alice/following");
  EXPECT_EQ(messages[3], "Starting to scroll and collect following list...");
  EXPECT_EQ(messages[messages.size() - 3], "Collected 60 users");
  // The final pass finds nothing new, so the run ends after the fifth pass without growth.
  EXPECT_EQ(messages[messages.size() - 2], "No change detected (5/5)");
  EXPECT_EQ(messages.back(), "Collection complete, total 60 users");
  // more than one pass brought new handles: the list was read while scrolling
  const auto growing = std::count_if(messages.begin(), messages.end(), [](const std::string& m) {
    return m.starts_with("Collected ") && m != "Collected 0 users" && m != "Collected 60 users";
  });
  EXPECT_GE(growing, 2);
}

// A list with no users must still go through all five no-growth passes before completing.
TEST_F(CollectRun, EmptyListCompletesAfterFivePassesWithoutGrowth) {
  testing_support::FakeSite site(json{{"following_lists", {{"bob", {{"users", json::array()}}}}}});
  testing_support::Chromium browser(site);
  const WorkerRun run = collect(browser, "bob");
  expect_result(run, true, 0, "Collection complete");
  const auto messages = log_messages(run.lines);
  std::vector<std::string> no_change;
  std::copy_if(messages.begin(), messages.end(), std::back_inserter(no_change),
               [](const std::string& m) { return m.starts_with("No change detected"); });
  EXPECT_THAT(no_change, ElementsAre("No change detected (1/5)", "No change detected (2/5)", "No change detected (3/5)",
                                     "No change detected (4/5)", "No change detected (5/5)"));
  EXPECT_EQ(messages.back(), "Collection complete, total 0 users");
  // the fifth pass without growth still scrolls and waits its 1.5 seconds before the run completes
  const auto logs = lines_of_type(run.lines, "log");
  ASSERT_GE(logs.size(), 2u);
  ASSERT_EQ(logs[logs.size() - 2]["message"], "No change detected (5/5)");
  // Log lines carry their own times, so the gap between the last two log lines measures the fifth
  // pass's scroll and wait.
  EXPECT_GE(line_time(logs.back()) - line_time(logs[logs.size() - 2]), std::chrono::milliseconds(1500));
  EXPECT_TRUE(lines_of_type(run.lines, "user").empty());
  EXPECT_TRUE(accounts_db::accounts(db_).empty());
}

TEST_F(CollectRun, HandleFromTheWorkingTab) {
  struct Case {
    const char* name;
    std::vector<std::string> start_urls;
    std::optional<std::string> detected;
  };
  // With no signed-in account and no side bar, the first path segment of a site tab's address is
  // taken as the handle, so "/home" yields "home". Both x.com and twitter.com tabs count, found
  // even behind another tab; with no site tab the run fails.
  const Case cases[] = {
      {"profile tab", {"https://x.com/carol"}, "carol"},
      {"home page", {"https://x.com/home"}, "home"},
      {"home page with a query", {"https://x.com/home?lang=en"}, "home"},
      {"site tab after another tab", {"about:blank", "https://twitter.com/carol"}, "carol"},
      {"no site tab", {}, std::nullopt},
  };
  json list = {{"users", json::array({{{"handle", "dave"}}})}};
  // Pages without the side bar: the address alone names the account.
  testing_support::FakeSite site(
      json{{"following_lists", {{"carol", list}}}, {"profiles", {{"carol", json::object()}}}, {"signed_in", nullptr}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::Chromium browser(site, {.start_urls = c.start_urls});
    const WorkerRun run = collect(browser, std::nullopt);
    const auto messages = log_messages(run.lines);
    if (!c.detected) {
      expect_result(run, false, 0, "Cannot determine username");
      EXPECT_THAT(messages, Contains("Cannot determine username, please enter your X username in the input field"));
      EXPECT_EQ(run.lines.at(run.lines.size() - 2)["level"], "error");
      continue;
    }
    EXPECT_THAT(messages, Contains("Detected username from current page: " + *c.detected));
    EXPECT_THAT(messages, Contains("Navigating to following page: https://x.com/" + *c.detected + "/following"));
    // Only carol has a list on the fake site, so "home" completes with no users.
    expect_result(run, true, *c.detected == "carol" ? 1 : 0, "Collection complete");
  }
}

TEST_F(CollectRun, StopFileWrittenAfterTheStartStopsBeforeTheFirstPass) {
  testing_support::FakeSite site(json{{"following_lists", {{"erin", {{"generate", 10}}}}}});
  testing_support::Chromium browser(site);
  const auto stop_file = dir_ / ".collector_stop";
  // A stop file left from before must not stop this run: the run deletes it at start, and the loop
  // below waits for that.
  testing_support::write_file(stop_file, "left from an earlier run");

  auto running = std::async(std::launch::async, [&] { return collect(browser, "erin"); });
  // The run deletes the old file when it starts and opens the list 3 seconds before its first pass.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::filesystem::exists(stop_file) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_FALSE(std::filesystem::exists(stop_file)) << "the run did not delete the stop file";
  // A fresh stop file written after the deletion but before the first pass ends the run with
  // nothing collected.
  testing_support::write_file(stop_file, "");
  const WorkerRun run = running.get();

  expect_result(run, false, 0, "Collection stopped by user");
  EXPECT_EQ(run.lines.at(run.lines.size() - 2)["message"], "Collection stopped by user");
  EXPECT_EQ(run.lines.at(run.lines.size() - 2)["level"], "warn");
  EXPECT_TRUE(lines_of_type(run.lines, "user").empty());
  // The run leaves the stop file in place once it has acted on it.
  EXPECT_TRUE(std::filesystem::exists(stop_file));
}

TEST_F(CollectRun, TabsOfOtherSitesOpenedBeforeTheSiteTabAreLeftAlone) {
  // Tabs of other sites, including a search whose query mentions x.com, must not be mistaken for
  // the site tab.
  const std::vector<std::string> decoys = {"https://www.netflix.com/browse", "https://www.dropbox.com/home",
                                           "https://www.google.com/search?q=x.com"};
  testing_support::FakeSite site(
      json{{"following_lists", {{"carol", {{"users", json::array({{{"handle", "dave"}}})}}}}}});
  std::vector<std::string> start_urls = decoys;
  start_urls.push_back("https://x.com/home");
  testing_support::Chromium browser(site, {.start_urls = start_urls});

  const WorkerRun run = collect(browser, "carol");
  expect_result(run, true, 1, "Collection complete");
  const auto urls = page_urls(browser);
  for (const std::string& decoy : decoys) EXPECT_THAT(urls, Contains(decoy));
  EXPECT_THAT(urls, Contains("https://x.com/carol/following"));
  // The site tab itself was reused and navigated to the list, so no tab remains at the home page.
  EXPECT_THAT(urls, testing::Not(Contains("https://x.com/home")));
}

TEST_F(CollectRun, WithoutAHandleTheSignedInAccountIsCollected) {
  struct Case {
    const char* name;
    const char* start_url;
    bool signed_in;
    const char* detected;
    const char* collected;
  };
  // When an account is signed in, it is the one collected, even from someone else's profile.
  // Without a signed-in account and without the side bar, the profile's address names the account.
  const Case cases[] = {
      {"someone else's profile", "https://x.com/carol", true, "me", "dave"},
      {"home page", "https://x.com/home", true, "me", "dave"},
      {"profile without the side bar", "https://x.com/carol", false, "carol", "erin"},
  };
  const json lists = {{"me", {{"users", json::array({{{"handle", "dave"}}})}}},
                      {"carol", {{"users", json::array({{{"handle", "erin"}}})}}}};
  testing_support::FakeSite site;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json scenario = {{"following_lists", lists}, {"profiles", {{"carol", json::object()}}}};
    scenario["signed_in"] = c.signed_in ? json("me") : json(nullptr);
    site.set_scenario(scenario);
    testing_support::Chromium browser(site, {.start_urls = {c.start_url}});
    // Waits until the start tab shows its page, so detection reads the loaded document rather than
    // a blank one.
    wait_for_page_title(browser, c.start_url);

    const WorkerRun run = collect(browser, std::nullopt);
    expect_result(run, true, 1, "Collection complete");
    EXPECT_THAT(log_messages(run.lines), Contains("Detected username from current page: " + std::string(c.detected)));
    const auto users = lines_of_type(run.lines, "user");
    ASSERT_EQ(users.size(), 1u);
    EXPECT_EQ(users[0]["username"], c.collected);
  }
}

// The store's X account is the one whose following list its latest collect read, given or detected.
TEST_F(CollectRun, TheCollectedAccountIsRecordedAndALaterCollectReplacesIt) {
  struct Case {
    const char* name;
    std::optional<std::string> given;
    std::string recorded;
  };
  const Case cases[] = {
      {"a given handle", "alice", "alice"},
      {"the signed-in account, detected", std::nullopt, "me"},
      {"a given handle with its @", " @carol ", "carol"},
  };
  const json lists = {{"alice", {{"users", json::array({{{"handle", "dave"}}})}}},
                      {"me", {{"users", json::array({{{"handle", "erin"}}})}}}};
  testing_support::FakeSite site(json{{"following_lists", lists}, {"signed_in", "me"}});
  // Recording the collected account must leave other config keys as they were; the check after the
  // loop covers that.
  accounts_db::set_config(db_, "inactive_post_months", "6");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::Chromium browser(site, {.start_urls = {"https://x.com/home"}});
    wait_for_page_title(browser, "https://x.com/home");
    const WorkerRun run = collect(browser, c.given);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    ASSERT_FALSE(run.lines.empty()) << run.out;
    EXPECT_EQ(run.lines.back()["success"], true) << run.out;
    EXPECT_EQ(accounts_db::config_value(db_, "collected_account"), std::optional(c.recorded));
  }
  EXPECT_EQ(accounts_db::config_value(db_, "inactive_post_months"), "6");
}

TEST_F(CollectRun, GivenHandleIsTrimmedOrRefusedBeforeTheBrowserIsUsed) {
  testing_support::FakeSite site(
      json{{"following_lists", {{"carol", {{"users", json::array({{{"handle", "dave"}}})}}}}}});
  {
    testing_support::Chromium browser(site, {.start_urls = {"https://x.com/home"}});
    const WorkerRun run = collect(browser, "  @carol ");
    expect_result(run, true, 1, "Collection complete");
    EXPECT_THAT(log_messages(run.lines), Contains("Target user: @carol"));
  }
  testing_support::Chromium browser(site, {.start_urls = {"https://x.com/home"}});
  // A handle with a slash is refused before any navigation: only the failure and result lines are
  // written, and the start tab stays at home.
  const WorkerRun run = collect(browser, "carol/following");
  const std::string refusal =
      "Invalid username \"carol/following\": an X username is 1 to 15 letters, digits or underscores";
  expect_result(run, false, 0, refusal);
  ASSERT_EQ(run.lines.size(), 2u) << run.out;
  EXPECT_EQ(run.lines[0]["message"], "Collection failed: " + refusal);
  EXPECT_EQ(run.lines[0]["level"], "error");
  EXPECT_THAT(page_urls(browser), Contains("https://x.com/home"));
}

TEST_F(CollectRun, BrowserLostMidRunEndsItAsFailedAndKeepsWhatWasStored) {
  testing_support::FakeSite site(
      json{{"following_lists", {{"alice", {{"generate", 400}, {"batch", 20}, {"load_delay_ms", 200}}}}}});
  testing_support::Chromium browser(site);
  // Waits until at least 20 rows are stored, or 60 s pass, then kills the browser while the list
  // of 400 is still loading.
  auto killer = std::async(std::launch::async, [&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (accounts_db::accounts(db_).size() < 20 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    browser.kill();
  });
  const WorkerRun run = collect(browser, "alice");
  killer.get();

  // A lost browser reports a count of 0 even though rows were stored; the rows themselves stay,
  // equal in number to the reported user lines.
  expect_result(run, false, 0, kBrowserLost);
  EXPECT_EQ(run.lines.at(run.lines.size() - 2)["message"], "Collection failed: " + kBrowserLost);
  const auto reported = lines_of_type(run.lines, "user").size();
  EXPECT_GE(reported, 20u);
  EXPECT_LT(reported, 400u);
  EXPECT_EQ(accounts_db::accounts(db_).size(), reported);
}

// A person's click in the worker's tab while it reads the list: what was stored stays, the run says how much.
TEST_F(CollectRun, TabThatLeavesTheListEndsTheRunAsFailedWithWhatItStored) {
  using Leave = std::function<bool(const testing_support::Chromium&, const std::string&)>;
  // Builds a `Leave` that navigates the worker's tab elsewhere and reports whether navigation
  // worked.
  const auto navigate_to = [](std::string address) -> Leave {
    return [address](const testing_support::Chromium& browser, const std::string& tab) {
      const auto navigated = testing_support::navigate_tab(browser, tab, address);
      EXPECT_TRUE(navigated) << navigated.error();
      return navigated.has_value();
    };
  };
  struct Case {
    const char* name;
    Leave leave;
    std::string message_start;
  };
  const Case cases[] = {
      {"home page", navigate_to("https://x.com/home"), "The tab left the following list of @alice"},
      {"another account's list", navigate_to("https://x.com/bob/following"),
       "The tab left the following list of @alice"},
      {"tab closed", testing_support::close_tab, "The tab of the following list of @alice was closed"},
  };
  testing_support::FakeSite site(json{{"following_lists",
                                       {{"alice", {{"generate", 400}, {"batch", 20}, {"load_delay_ms", 200}}},
                                        {"bob", {{"generate", 60}, {"generate_prefix", "bob_"}}}}}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one database, so rows from the previous case are cleared first.
    accounts_db::execute(db_, "DELETE FROM following_users");
    testing_support::Chromium browser(site);
    auto steering = std::async(std::launch::async, [&] {
      // Finds the worker's tab once it reaches alice's list; if it never does, the case reports
      // that nothing was steered.
      const auto tab = testing_support::wait_for_tab_at(browser, "https://x.com/alice/following");
      if (!tab) return false;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (accounts_db::accounts(db_).size() < 20 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      return c.leave(browser, *tab);
    });
    const WorkerRun run = collect(browser, "alice");
    ASSERT_TRUE(steering.get()) << "the tab was not taken away from the list";

    const auto stored = accounts_db::accounts(db_).size();
    EXPECT_GE(stored, 20u);
    EXPECT_LT(stored, 400u);
    EXPECT_EQ(lines_of_type(run.lines, "user").size(), stored);
    // After the tab moves to bob's list, none of bob's generated handles may be stored as alice's.
    for (const auto& row : accounts_db::accounts(db_)) EXPECT_FALSE(row.username.starts_with("bob_")) << row.username;
    const std::string message = c.message_start + " before its end: " + std::to_string(stored) + " users stored";
    // Unlike a lost browser, a tab taken away reports the stored count in the result and names it
    // in the message.
    expect_result(run, false, static_cast<std::int64_t>(stored), message);
    EXPECT_EQ(run.lines.at(run.lines.size() - 2)["message"], "Collection failed: " + message);
    EXPECT_EQ(run.lines.at(run.lines.size() - 2)["level"], "error");
    EXPECT_THAT(log_messages(run.lines), Not(Contains(testing::StartsWith("Collection complete"))));
  }
}

}  // namespace
