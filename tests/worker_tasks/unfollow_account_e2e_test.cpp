// An unfollow acts, and takes X's page as evidence, only as the X account whose following list the store holds: the
// built brantel against headless Chromium and the fake site signed out, signed in as another account, or slow to
// draw a follow button's real state.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <future>
#include <set>

#include "accounts_db.h"
#include "case_name.h"
#include "chromium_fixture.h"
#include "report_lines.h"
#include "temp_dir.h"
#include "worker_run.h"

namespace {

using nlohmann::json;
using testing::Contains;
using testing::HasSubstr;

// Expected as a substring of the result message, not as the whole message.
const std::string kNotSignedIn = "Not signed in to X in this browser: sign in, then run again";
const std::string kComplete = "Auto unfollow complete";
// The store's config key that SetUp fills from Case::store_account.
const std::string kStoreAccountKey = "collected_account";

// A Case left at its defaults runs the automatic unfollow against a site that reports no signed_in
// key. The request check below treats a missing signed_in as "me", the store's account.
struct Case {
  const char* name;
  json site = json::object();      // scenario keys beside the profiles
  json profiles = json::object();  // merged into the profiles of the three accounts
  // nullopt leaves the config key unset.
  std::optional<std::string> store_account = "me";
  std::optional<std::string> handle = std::nullopt;  // the single unfollow's; none: the automatic run
  // Starts a watcher alongside the run that switches the site to signed out once the site has
  // recorded an unfollow.
  bool signs_out_after_first_unfollow = false;
  bool success = false;
  std::vector<std::string> message_parts;
  std::set<std::string> unfollowed_by_run = {};   // on the site and in the store as this run's unfollows
  std::set<std::string> no_longer_followed = {};  // in the store as settled from X's page, never sent to X
};

// Lets gtest print a failing parameter by its case name instead of its bytes.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

// Signed-out runs and runs signed in as another account expect no success and no requests. "ME" is
// expected to act as the store's "me". A store without a recorded account still unfollows but
// settles nothing from the page. The follow-state delays of 2000, 3000 and 8000 ms must not change
// what is settled or unfollowed.
const Case kCases[] = {
    {.name = "signed out, the automatic run", .site = {{"signed_out", true}}, .message_parts = {kNotSignedIn}},
    {.name = "signed out, the single unfollow of an active account",
     .site = {{"signed_out", true}},
     .handle = "busy_01",
     .message_parts = {kNotSignedIn}},
    {.name = "signed in as another account that follows none of them",
     .site = {{"signed_in", "other"}, {"follows", "none"}},
     .message_parts = {"@other", "@me"}},
    {.name = "signed in as another account that follows them all",
     .site = {{"signed_in", "other"}, {"follows", "all"}},
     .message_parts = {"@other", "@me"}},
    {.name = "the single unfollow signed in as another account that follows it",
     .site = {{"signed_in", "other"}, {"follows", "all"}},
     .handle = "busy_01",
     .message_parts = {"@other", "@me"}},
    {.name = "signed in as the store's account in other capitals, one unfollowed elsewhere",
     .site = {{"signed_in", "ME"}},
     .profiles = {{"quiet_01", {{"follow", "not_following"}}}},
     .success = true,
     .message_parts = {kComplete},
     .unfollowed_by_run = {"quiet_02"},
     .no_longer_followed = {"quiet_01"}},
    {.name = "unfollowed elsewhere, its page slow to say so",
     .profiles = {{"quiet_01", {{"follow", "not_following"}, {"follow_state_delay_ms", 2000}}}},
     .success = true,
     .message_parts = {kComplete},
     .unfollowed_by_run = {"quiet_02"},
     .no_longer_followed = {"quiet_01"}},
    {.name = "a store without a recorded account",
     .profiles = {{"quiet_01", {{"follow", "not_following"}}}},
     .store_account = std::nullopt,
     .success = true,
     .message_parts = {kComplete},
     .unfollowed_by_run = {"quiet_02"}},
    {.name = "a not-followed mark shown for 3 s before its data",
     .profiles = {{"quiet_01", {{"follow_state_delay_ms", 3000}}}},
     .success = true,
     .message_parts = {kComplete},
     .unfollowed_by_run = {"quiet_01", "quiet_02"}},
    {.name = "a not-followed mark held 8 s by the page's request",
     .profiles = {{"quiet_01", {{"follow_state_delay_ms", 8000}}}},
     .success = true,
     .message_parts = {kComplete},
     .unfollowed_by_run = {"quiet_01", "quiet_02"}},
    {.name = "the session expires after the first unfollow",
     .signs_out_after_first_unfollow = true,
     .message_parts = {kNotSignedIn},
     .unfollowed_by_run = {"quiet_01"}},
};

class UnfollowAccount : public testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    // Two inactive accounts and one active one. The expectations never have busy_01 unfollowed,
    // not even in the single-unfollow cases, which all fail on the sign-in check.
    accounts_db::create_schema(db_);
    for (const accounts_db::Account& account : {
             accounts_db::Account{.username = "quiet_01", .is_inactive = true},
             accounts_db::Account{.username = "busy_01"},
             accounts_db::Account{.username = "quiet_02", .is_inactive = true},
         }) {
      accounts_db::insert_account(db_, account);
    }
    if (GetParam().store_account) accounts_db::set_config(db_, kStoreAccountKey, *GetParam().store_account);
    // The site's scenario is set before the test body, and so before any run starts.
    site_.set_scenario(scenario());
  }

  // merge_patch deep-merges the case's profiles into the base ones: quiet_01 becomes {user_id 101,
  // follow "not_following"}. update then replaces whole top-level keys with the case's site keys.
  json scenario() const {
    json profiles = {
        {"quiet_01", {{"user_id", 101}}}, {"busy_01", {{"user_id", 102}}}, {"quiet_02", {{"user_id", 103}}}};
    profiles.merge_patch(GetParam().profiles);
    json scenario = {{"profiles", profiles}};
    scenario.update(GetParam().site);
    return scenario;
  }

  WorkerRun unfollow() {
    std::vector<std::string> args{"unfollow",    "--cdp-url", browser_.endpoint(), "--db-path", db_.string(),
                                  "--delay-min", "0",         "--delay-max",       "0"};
    // A handle turns the automatic run into a single unfollow of that account.
    if (GetParam().handle) args.insert(args.end(), {"--username", *GetParam().handle});
    return run_brantel(args);
  }

  // X signs the session out once it has taken the first unfollow.
  bool sign_out_after_first_unfollow() {
    // Waits up to 60 s for the first unfollow record, then marks the same scenario as signed out.
    // Even when no unfollow came, the site is signed out and false is returned.
    const bool unfollowed = site_.wait_for_records(
        [](const std::vector<json>& records) {
          return std::ranges::any_of(records, [](const json& r) { return r.value("kind", "") == "unfollow"; });
        },
        std::chrono::seconds(60));
    json signed_out = scenario();
    signed_out["signed_out"] = true;
    site_.set_scenario(signed_out);
    return unfollowed;
  }

  std::vector<json> site_records(const std::string& kind) const {
    std::vector<json> found;
    for (const json& r : site_.records()) {
      if (r.value("kind", "") == kind) found.push_back(r);
    }
    return found;
  }

  // Members are built in declaration order: db_ needs dir_, and browser_ needs site_.
  testing_support::TempDir dir_;
  std::filesystem::path db_ = dir_ / "brantel.db";
  testing_support::FakeSite site_;
  // The browser starts on X's home page.
  testing_support::Chromium browser_{site_, testing_support::ChromiumOptions{{"https://x.com/home"}}};
};

TEST_P(UnfollowAccount, ActsAndSettlesOnlyAsTheStoresAccount) {
  const Case& c = GetParam();
  std::future<bool> x_signs_out;
  if (c.signs_out_after_first_unfollow) {
    // std::launch::async runs the watcher on its own thread while unfollow() blocks. Its future is
    // read only after the run returns, so the thread has finished before the fixture is torn down.
    x_signs_out = std::async(std::launch::async, [&] { return sign_out_after_first_unfollow(); });
  }
  const WorkerRun run = unfollow();
  if (x_signs_out.valid()) {
    ASSERT_TRUE(x_signs_out.get()) << "no unfollow reached the site";
  }
  // The worker exits with 0 even when its result reports a failure; success is judged from the
  // result line.
  ASSERT_EQ(run.exit_code, 0) << run.err;
  ASSERT_FALSE(run.lines.empty()) << run.out;
  const json& result = run.lines.back();
  const auto messages = log_messages(run.lines);
  ASSERT_EQ(result["type"], "result") << run.out;
  EXPECT_EQ(result["success"], c.success) << json(messages).dump(1);
  for (const std::string& part : c.message_parts) EXPECT_THAT(result["message"].get<std::string>(), HasSubstr(part));
  EXPECT_EQ(result["unfollowed"], c.unfollowed_by_run.size());

  // X was sent exactly the unfollows the run made and recorded, and only as the store's account.
  std::set<std::string> requested;
  for (const json& r : site_records("api_request")) {
    requested.insert(r.value("handle", ""));
    // Every request must come from the signed-in account, which is "me" when the case sets no
    // signed_in key.
    EXPECT_EQ(r.value("by", ""), c.site.value("signed_in", "me")) << r.dump();
  }
  EXPECT_EQ(requested, c.unfollowed_by_run);
  // When nothing may be unfollowed, not even a click may reach the page.
  if (c.unfollowed_by_run.empty()) {
    EXPECT_TRUE(site_records("click").empty()) << json(site_records("click")).dump();
  }

  std::set<std::string> by_run;
  std::set<std::string> settled;
  // The log's detail separates this run's unfollows from accounts settled as already unfollowed on
  // X.
  for (const auto& log : accounts_db::action_logs(db_)) {
    if (log.detail == "auto_unfollow") by_run.insert(log.username);
    if (log.detail == "no_longer_followed_on_x") settled.insert(log.username);
  }
  EXPECT_EQ(by_run, c.unfollowed_by_run);
  EXPECT_EQ(settled, c.no_longer_followed) << json(messages).dump(1);
  // No other log entries may exist beyond the two expected kinds.
  EXPECT_EQ(accounts_db::action_logs(db_).size(), c.unfollowed_by_run.size() + c.no_longer_followed.size());
  for (const auto& row : accounts_db::accounts(db_)) {
    SCOPED_TRACE(row.username);
    // The store's unfollowed flag is set for both kinds, and only for them.
    EXPECT_EQ(row.unfollowed,
              c.unfollowed_by_run.contains(row.username) || c.no_longer_followed.contains(row.username));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, UnfollowAccount, testing::ValuesIn(kCases), case_name<Case>);

}  // namespace
