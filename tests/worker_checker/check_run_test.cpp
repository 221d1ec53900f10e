// brantel check, end to end: the built worker against headless Chromium and the fake site.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>

#include "checker_database.h"
#include "chromium_fixture.h"
#include "temp_dir.h"
#include "worker_run.h"

namespace {

using nlohmann::json;
using testing_support::Chromium;
using testing_support::FakeSite;
using testing_support::TempDir;
using testing_support::write_file;

// A page's time text for a moment that many days before now, in X's form.
std::string days_ago(int days) {
  using namespace std::chrono;
  // Flooring to whole seconds keeps the fraction printed below at ".000" and gives hh_mm_ss a
  // whole count of seconds; days_ago(1) is one day before now, to the second.
  const auto moment = floor<seconds>(system_clock::now() - std::chrono::days{days});
  // The start of that moment's day: system_clock counts UTC, so this is midnight UTC, and moment
  // minus day is the time of day.
  const auto day = floor<std::chrono::days>(moment);
  const year_month_day date{day};
  // Splits the time since midnight into hours 0–23, minutes and seconds, so they can be printed
  // separately.
  const hh_mm_ss time{moment - day};
  char text[32];
  // Prints the form "2024-03-01T08:05:09.000Z". That is 24 characters plus the terminator, so 32
  // bytes hold it. Each cast matches its conversion: int for %04d, unsigned for %02u, long for
  // %02ld, long long for %02lld.
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02ld:%02ld:%02lld.000Z", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<long>(time.hours().count()), static_cast<long>(time.minutes().count()),
                static_cast<long long>(time.seconds().count()));
  // The char array is copied into the returned std::string.
  return text;
}

// Setting delay_min and delay_max to the same value makes every wait between accounts the same
// length. The defaults (no delay, batches of 50, no rest) mean the short lists used here never
// reach a rest.
json check_config(int delay = 0, int batch_size = 50, int rest_minutes = 0) {
  return {{"months", 6},
          {"delay_min", delay},
          {"delay_max", delay},
          {"batch_size", batch_size},
          {"rest_minutes", rest_minutes}};
}

// A profile that loads fast: a recent post, no replies tab.
json quick_profile() {
  // With replies_tab false the run never logs "Click replies tab" for the account. The single
  // article is a day old, so the account counts as active.
  return {{"followers", "10"}, {"following", "5"}, {"replies_tab", false}, {"articles", {{{"time", days_ago(1)}}}}};
}

// Keeps only the "log" lines' message texts, in report order. The conversion to std::string throws
// if a message is not a JSON string.
std::vector<std::string> messages_of(const std::vector<json>& lines) {
  std::vector<std::string> messages;
  for (const auto& line : lines)
    if (line["type"] == "log") messages.push_back(line["message"]);
  return messages;
}

// Copies every line whose "type" equals the given one, keeping report order.
std::vector<json> lines_of_type(const std::vector<json>& lines, const std::string& type) {
  std::vector<json> found;
  for (const auto& line : lines)
    if (line["type"] == type) found.push_back(line);
  return found;
}

// Exact whole-message match; a prefix or substring does not count.
bool contains(const std::vector<std::string>& messages, const std::string& message) {
  return std::ranges::find(messages, message) != messages.end();
}

// Expects exactly one "result" line and expects it to be the last line. Its "time" field is
// dropped so the line can be compared with result_line. If there is no result line, an empty
// object is returned, so the caller's comparison fails instead of indexing into nothing.
json result_of(const std::vector<json>& lines) {
  auto results = lines_of_type(lines, "result");
  EXPECT_EQ(results.size(), 1u);
  EXPECT_FALSE(lines.empty());
  if (results.empty() || lines.empty()) return json::object();
  EXPECT_EQ(lines.back()["type"], "result") << "the result line comes last";
  json result = results.front();
  result.erase("time");
  return result;
}

// Sets "inserted" equal to "count". Tests where the two differ write out the whole object instead.
json result_line(bool success, int count, const std::string& message) {
  return {{"type", "result"}, {"success", success}, {"count", count}, {"inserted", count}, {"message", message}};
}

// Each test gets a new database in dir from SetUp. A test must call start_site before start_check,
// because start_check dereferences browser.
class CheckRun : public testing::Test {
 protected:
  void SetUp() override { checker_database::create(db); }

  // The accounts go into the database in this order; their profiles into the fake site.
  void start_site(const std::vector<std::pair<std::string, json>>& accounts, bool add_to_database = true) {
    // Handles go to the database in the order given, so the report's check lines and
    // checker_database::accounts rows line up with that order by index.
    json profiles = json::object();
    for (const auto& [handle, profile] : accounts) {
      if (add_to_database) checker_database::add_account(db, handle);
      profiles[handle] = profile;
    }
    // The fake site is created before the browser that is built on it.
    site = std::make_unique<FakeSite>(json{{"profiles", profiles}});
    browser = std::make_unique<Chromium>(*site);
  }

  // The config is passed as its JSON text. Any extra arguments, such as "--resume", are appended
  // after the standard ones.
  std::unique_ptr<WorkerRun> start_check(const json& config, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> argv = {BRANTEL_EXE, "check",     "--cdp-url", browser->endpoint(),
                                     "--db-path", db.string(), "--config",  config.dump()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return std::make_unique<WorkerRun>(argv);
  }

  // Another database in its own folder, for one more run against the same browser.
  void use_fresh_database() {
    // Each earlier TempDir is kept in databases, so its folder outlives the switch. After db is
    // reassigned, start_check and control_file both use the new folder.
    databases.push_back(std::make_unique<TempDir>());
    db = databases.back()->path() / "brantel.db";
    checker_database::create(db);
  }

  // The worker's control files are looked for next to the current database, so each fresh database
  // gets its own set.
  std::filesystem::path control_file(const std::string& name) const { return db.parent_path() / name; }

  TempDir dir;
  // Depends on dir being declared, and so constructed, before db.
  std::filesystem::path db = dir / "brantel.db";
  std::vector<std::unique_ptr<TempDir>> databases;
  // Declared before browser, so the browser is destroyed first and the site outlives it.
  std::unique_ptr<FakeSite> site;
  std::unique_ptr<Chromium> browser;
};

}  // namespace

namespace {

// What the check of one account must give.
struct Expected {
  std::string handle;
  std::int64_t followers;
  std::int64_t following;
  // std::nullopt here stands for a JSON null in the check line and an empty column in the stored
  // row.
  std::optional<std::string> last_post_at;
  std::optional<std::string> last_reply_at;
  bool inactive;
  bool suspended;
};

// Turns an absent time into JSON null, which is how the check line reports a time that was never
// seen.
json nullable(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }

TEST_F(CheckRun, MixedListIsReadStoredAndReported) {
  const auto recent = days_ago(10);
  const auto pinned_recent = days_ago(3);
  const auto repost_time = days_ago(20);
  const auto long_ago = days_ago(400);
  // Each profile covers one rule. Counts are written as "1.2K", "3M" or "1,234". There are pinned
  // and reposted articles, articles by others, notices, a missing replies tab, and times that are
  // not in the usual Z form.
  const json profiles = {
      {"active", {{"followers", "1.2K"}, {"following", "1,234"}, {"articles", {{{"time", recent}}}}}},
      {"dormant",
       {{"followers", "3M"},
        {"following", "7"},
        {"articles", {{{"time", "2024-02-29T23:59:59.000Z"}}, {{"time", "2024-03-01T00:00:00.000Z"}}}},
        {"replies", {{{"time", "2023-05-01T08:00:00.000Z"}}}}}},
      {"silent", {{"followers", "12"}, {"following", "34"}}},
      {"limited", {{"followers", "500"}, {"limited", true}, {"articles", {{{"time", recent}}}}}},
      {"restricted", {{"followers", "500"}, {"notice", "Caution: this account is temporarily restricted"}}},
      {"noticed", {{"followers", "40"}, {"notice", "Some other notice"}, {"articles", {{{"time", recent}}}}}},
      {"noreplies",
       {{"followers", "1"}, {"following", "2"}, {"replies_tab", false}, {"articles", {{{"time", long_ago}}}}}},
      {"pinned", {{"articles", {{{"pinned", true}, {"time", "2019-06-01T00:00:00.000Z"}}, {{"time", pinned_recent}}}}}},
      {"reposter",
       {{"articles",
         {{{"author", "stranger"}, {"time", days_ago(2)}},
          {{"reposted_by", "reposter"}, {"author", "famous"}, {"time", repost_time}}}}}},
      {"casey", {{"articles", {{{"author", "Casey"}, {"time", recent}}}}}},
      {"o\"brien", {{"articles", {{{"time", recent}}}}}},
      {"naive", {{"articles", {{{"time", "2024-01-15T10:30:00"}}}}}},
      {"garbled", {{"articles", {{{"time", "yesterday"}}}}}},
  };
  // A short name so the rows of the table below fit on one line.
  const auto none = std::nullopt;
  // The order here is the order of the database, the check lines and the rows. Examples: "1.2K" is
  // stored as 1200 and "3M" as 3000000; a missing count is stored as 0. "dormant" keeps the later
  // of its two article times, and is inactive because both are far in the past. The old pinned
  // article is passed over in favour of the newer one. The stranger's article is skipped, while
  // the repost made by "reposter" gives its time. A notice that matches a listed text marks the
  // account suspended with zero counts; "Some other notice" does not.
  const std::vector<Expected> expected = {
      {"active", 1200, 1234, recent, none, false, false},
      {"dormant", 3000000, 7, "2024-03-01T00:00:00.000Z", "2023-05-01T08:00:00.000Z", true, false},
      {"silent", 12, 34, none, none, true, false},
      {"limited", 0, 0, none, none, false, true},
      {"restricted", 0, 0, none, none, false, true},
      {"noticed", 40, 0, recent, none, false, false},
      {"noreplies", 1, 2, long_ago, none, true, false},
      {"pinned", 0, 0, pinned_recent, none, false, false},
      {"reposter", 0, 0, repost_time, none, false, false},
      // Its post links to it as "/Casey": a handle is one account in any letter case.
      {"casey", 0, 0, recent, none, false, false},
      {"o\"brien", 0, 0, recent, none, false, false},
      {"naive", 0, 0, "2024-01-15T10:30:00", none, false, false},
      {"garbled", 0, 0, "yesterday", none, true, false},
  };
  std::vector<std::pair<std::string, json>> accounts;
  // at() throws if a handle in expected has no profile, so the two tables must name the same
  // accounts.
  for (const auto& account : expected) accounts.emplace_back(account.handle, profiles.at(account.handle));
  start_site(accounts);
  // The notice texts come from the language file beside the database; an empty one must not match every notice.
  const json notices = {"", "This account has been temporarily limited",
                        "Caution: this account is temporarily restricted"};
  // currentLanguage selects the entry whose suspendedText lists the notices. The run reports the
  // chosen language as its first message.
  const json language_file = {{"currentLanguage", "en-US"}, {"languages", {{"en-US", {{"suspendedText", notices}}}}}};
  write_file(dir / "lang_config.json", language_file.dump());

  auto run = start_check(check_config());
  // Thirteen profiles get the longer five-minute limit. Exit code 0 is expected even for a run
  // that reports failure, as later tests show.
  ASSERT_EQ(run->wait_for_exit(std::chrono::minutes(5)), 0) << run->standard_error();
  const auto lines = run->report_lines();
  const auto messages = messages_of(lines);
  ASSERT_GE(messages.size(), 3u);
  EXPECT_EQ(messages[0], "Current language: en-US");
  EXPECT_EQ(messages[1], "Connecting to Chrome browser...");
  EXPECT_EQ(messages[2], "Total 13 users pending check");
  EXPECT_EQ(result_of(lines), result_line(true, 13, "Check complete"));

  const auto progress = lines_of_type(lines, "progress");
  // One more progress line than there are accounts: current goes 0, 1, …, 13, each with total 13,
  // so the first line comes before any account is checked.
  ASSERT_EQ(progress.size(), expected.size() + 1);
  for (std::size_t i = 0; i < progress.size(); ++i) {
    EXPECT_EQ(progress[i]["current"], i);
    EXPECT_EQ(progress[i]["total"], expected.size());
  }

  const auto checks = lines_of_type(lines, "check");
  const auto rows = checker_database::accounts(db);
  ASSERT_EQ(checks.size(), expected.size());
  ASSERT_EQ(rows.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto& want = expected[i];
    SCOPED_TRACE(want.handle);
    // Copied so the changing "time" field can be removed before the whole line is compared.
    json check = checks[i];
    check.erase("time");
    EXPECT_EQ(check, (json{{"type", "check"},
                           {"username", want.handle},
                           {"followers_count", want.followers},
                           {"following_count", want.following},
                           {"last_post_at", nullable(want.last_post_at)},
                           {"last_reply_at", nullable(want.last_reply_at)},
                           {"is_inactive", want.inactive},
                           {"is_suspended", want.suspended}}));
    EXPECT_EQ(rows[i].followers_count, want.followers);
    EXPECT_EQ(rows[i].following_count, want.following);
    EXPECT_EQ(rows[i].last_post_at, want.last_post_at);
    EXPECT_EQ(rows[i].last_reply_at, want.last_reply_at);
    EXPECT_EQ(rows[i].is_inactive, want.inactive);
    EXPECT_EQ(rows[i].is_suspended, want.suspended);
    ASSERT_TRUE(rows[i].last_checked_at.has_value());
    // The check time and the row's update time come from one stamp, so they are equal and not just
    // close.
    EXPECT_EQ(rows[i].updated_at, *rows[i].last_checked_at) << "one time stamp per store";
    // The "inactive, status recorded" message appears for exactly the accounts expected to be
    // inactive, and for no others.
    EXPECT_EQ(contains(messages, "User @" + want.handle + " is inactive, status recorded"), want.inactive);
  }

  EXPECT_TRUE(contains(messages, "Access user profile: https://x.com/active"));
  EXPECT_TRUE(contains(messages, "Click replies tab: @active"));
  // A profile without a replies tab, or a limited one, gets no click on that tab.
  EXPECT_FALSE(contains(messages, "Click replies tab: @noreplies"));
  EXPECT_FALSE(contains(messages, "Click replies tab: @limited"));
  // In this message the counts are the parsed numbers and the flag is written as "True" or
  // "False".
  EXPECT_TRUE(contains(messages, "User active: followers=1200, following=1234, inactive=False"));
  EXPECT_TRUE(contains(messages, "User dormant: followers=3000000, following=7, inactive=True"));
  EXPECT_TRUE(contains(messages, "User @limited Account is suspended, skipping check"));
  // The first error-level log must be the one for "naive". Its reason text after the colon is not
  // pinned down.
  auto failed =
      std::ranges::find_if(lines, [](const json& line) { return line["type"] == "log" && line["level"] == "error"; });
  ASSERT_NE(failed, lines.end());
  EXPECT_TRUE(std::string((*failed)["message"]).starts_with("Failed to check user naive: "));
  EXPECT_EQ(checker_database::saved_progress(db), std::nullopt) << "a complete run clears the saved index";

  // Every account now has its check time, so nothing is left for the next run, which still clears the index.
  checker_database::set_saved_progress(db, "13");
  auto rerun = start_check(check_config());
  ASSERT_EQ(rerun->wait_for_exit(), 0) << rerun->standard_error();
  const auto again = rerun->report_lines();
  EXPECT_TRUE(contains(messages_of(again), "Total 0 users pending check"));
  const auto progress_again = lines_of_type(again, "progress");
  ASSERT_EQ(progress_again.size(), 1u);
  EXPECT_EQ(progress_again[0]["current"], 0);
  EXPECT_EQ(progress_again[0]["total"], 0);
  EXPECT_TRUE(lines_of_type(again, "check").empty());
  EXPECT_EQ(result_of(again), result_line(true, 0, "Check complete"));
  EXPECT_EQ(checker_database::saved_progress(db), std::nullopt);
}

// Handles are "user1"…"userN", which course_of relies on when it cuts off the first four letters.
std::vector<std::pair<std::string, json>> quick_accounts(int count) {
  std::vector<std::pair<std::string, json>> accounts;
  for (int i = 1; i <= count; ++i) accounts.emplace_back("user" + std::to_string(i), quick_profile());
  return accounts;
}

// The run in short: the number of each checked account, "w" for its wait, "(" and ")" around a rest.
std::string course_of(const std::vector<json>& lines) {
  std::string course;
  for (const auto& line : lines) {
    // Drops "user" from the handle, leaving the account's number.
    if (line["type"] == "check") course += std::string(line["username"]).substr(4);
    if (line["type"] != "log") continue;
    const std::string message = line["message"];
    if (message.starts_with("Waiting ")) course += "w";
    // The rest announcement starts with "Checked N users, rest …", so it marks the start of a
    // rest.
    if (message.starts_with("Checked ")) course += "(";
    if (message == "Rest ended, resume checking...") course += ")";
  }
  return course;
}

TEST_F(CheckRun, RestsAfterEachFullBatchButNotAfterTheLastAccount) {
  struct Case {
    int accounts;
    int batch_size;
    const char* course;
  };
  // Five accounts in batches of two rest after the second and the fourth but not after the fifth.
  // Four accounts rest only after the second, because the fourth is the last. Two accounts in
  // batches of five never rest.
  const Case cases[] = {
      {5, 2, "1w2w()3w4w()5w"},
      {4, 2, "1w2w()3w4w"},
      {2, 5, "1w2w"},
  };
  // The site holds all five profiles, but each case puts only its own accounts into a fresh
  // database. Otherwise the check times left by an earlier case would leave later cases with
  // nothing pending.
  start_site(quick_accounts(5), /*add_to_database=*/false);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.accounts) + " accounts, batches of " + std::to_string(c.batch_size));
    use_fresh_database();
    for (int i = 1; i <= c.accounts; ++i) checker_database::add_account(db, "user" + std::to_string(i));
    auto run = start_check(check_config(0, c.batch_size, 0));
    ASSERT_EQ(run->wait_for_exit(), 0) << run->standard_error();
    const auto lines = run->report_lines();
    EXPECT_EQ(course_of(lines), c.course);
    // The rest message must appear if and only if there are more accounts than one batch holds.
    EXPECT_TRUE(contains(messages_of(lines), "Checked " + std::to_string(c.batch_size) + " users, rest 0 minutes...") ==
                (c.accounts > c.batch_size));
    EXPECT_EQ(result_of(lines), result_line(true, c.accounts, "Check complete"));
  }
}

TEST_F(CheckRun, StopsAtTheStartOfAnAccountOnlyForTheExactWord) {
  start_site(quick_accounts(5));
  const auto stop_file = control_file(".checker_stop");
  // A two-second wait after each account leaves time to write the stop file before the next
  // account starts.
  auto run = start_check(check_config(2));
  // Each file is written while the run waits after an account, and is read at the start of the next.
  const std::pair<std::string, std::string> writes[] = {{"user1", "STOP"}, {"user2", ""}, {"user3", "stop\n"}};
  std::size_t from = 0;
  for (const auto& [handle, content] : writes) {
    auto checked = run->wait_for_line(
        [&](const json& line) { return line["type"] == "check" && line["username"] == handle; }, from);
    ASSERT_TRUE(checked.has_value()) << run->standard_error();
    write_file(stop_file, content);
    // The next search starts past this line, so each handle's check line is found in order.
    from = *checked + 1;
  }
  ASSERT_EQ(run->wait_for_exit(), 0) << run->standard_error();
  const auto lines = run->report_lines();
  // Three accounts were checked before the stop was seen at the start of the fourth.
  EXPECT_EQ(result_of(lines), result_line(false, 3, "Check stopped"));
  const auto messages = messages_of(lines);
  EXPECT_TRUE(contains(messages, "Check stopped by user"));
  EXPECT_EQ(lines_of_type(lines, "check").size(), 3u);
  EXPECT_EQ(lines_of_type(lines, "progress").back()["current"], 3) << "the stopped account gets no progress line";
  // The saved index is the number of accounts already done, so a run with --resume starts at the
  // fourth.
  EXPECT_EQ(checker_database::saved_progress(db), "3");
  EXPECT_TRUE(std::filesystem::exists(stop_file)) << "a stop leaves its file";
  const auto rows = checker_database::accounts(db);
  EXPECT_TRUE(rows[2].last_checked_at.has_value());
  EXPECT_FALSE(rows[3].last_checked_at.has_value());
  EXPECT_FALSE(rows[4].last_checked_at.has_value());
}

TEST_F(CheckRun, PausesBeforeTheNextAccountAndAStopWhilePausedWaitsForIt) {
  start_site(quick_accounts(5));
  const auto pause_file = control_file(".checker_pause");
  auto run = start_check(check_config(2));
  auto third =
      run->wait_for_line([](const json& line) { return line["type"] == "check" && line["username"] == "user3"; });
  ASSERT_TRUE(third.has_value()) << run->standard_error();
  // Written while the run waits after user3, so the pause takes effect before user4.
  write_file(pause_file, "pause");

  std::size_t from = *third;
  // Two "paused" lines show the run stays paused and keeps reporting, rather than noticing the
  // file only once.
  for (int i = 0; i < 2; ++i) {
    auto paused = run->wait_for_line(line_of_type("paused"), from);
    ASSERT_TRUE(paused.has_value()) << run->standard_error();
    from = *paused + 1;
  }
  // The stop is written before the pause file is removed. The run therefore finds both, and must
  // finish user4 before it acts on the stop.
  write_file(control_file(".checker_stop"), "stop");
  std::filesystem::remove(pause_file);
  ASSERT_EQ(run->wait_for_exit(), 0) << run->standard_error();

  const auto lines = run->report_lines();
  for (const auto& paused : lines_of_type(lines, "paused")) {
    // Every paused line reports three of five done, the position where the pause began.
    EXPECT_EQ(paused["current"], 3);
    EXPECT_EQ(paused["total"], 5);
    EXPECT_EQ(paused["message"], "Check paused");
  }
  auto resume = std::ranges::find_if(lines, log_line("Resume checking..."));
  ASSERT_NE(resume, lines.end());
  auto after_resume = std::next(resume);
  ASSERT_NE(after_resume, lines.end());
  EXPECT_EQ((*after_resume)["type"], "progress");
  // Right after resuming, the run reports progress 4 and goes on to check user4.
  EXPECT_EQ((*after_resume)["current"], 4);
  // The stop written while paused is seen only at the account after the one that waited.
  EXPECT_EQ(result_of(lines), result_line(false, 4, "Check stopped"));
  EXPECT_EQ(lines_of_type(lines, "check").back()["username"], "user4");
  EXPECT_EQ(checker_database::saved_progress(db), "4");
}

TEST_F(CheckRun, AStopDuringARestEndsTheRunWithinTheRest) {
  start_site(quick_accounts(3));
  // Batches of one with a one-minute rest: the rest starts after user1. Exiting within 30 seconds
  // shows the stop cut the rest short.
  auto run = start_check(check_config(0, 1, 1));
  auto rest = run->wait_for_line(log_line("Checked 1 users, rest 1 minutes..."));
  ASSERT_TRUE(rest.has_value()) << run->standard_error();
  write_file(control_file(".checker_stop"), "stop");
  ASSERT_EQ(run->wait_for_exit(std::chrono::seconds(30)), 0) << run->standard_error();
  const auto lines = run->report_lines();
  EXPECT_TRUE(contains(messages_of(lines), "Check stopped by user during rest"));
  EXPECT_FALSE(contains(messages_of(lines), "Rest ended, resume checking..."));
  EXPECT_EQ(result_of(lines), result_line(false, 1, "Check stopped"));
  // Only user1 was checked, so the saved index is "1".
  EXPECT_EQ(checker_database::saved_progress(db), "1");
}

TEST_F(CheckRun, ControlFilesAreDeletedAtTheStartAndAtTheNormalEnd) {
  start_site(quick_accounts(2));
  // Files left over from before the run. If they were not deleted at start-up, the run would stop
  // or pause on its first account.
  write_file(control_file(".checker_stop"), "stop");
  write_file(control_file(".checker_pause"), "pause");
  write_file(control_file(".checker_confirm"), "unfollow");
  // The one-second delay gives time to write the new files while the run is still going.
  auto run = start_check(check_config(1));
  // Written after the start's deletions, with contents that neither stop nor pause: only the end removes them.
  auto first = run->wait_for_line(line_of_type("check"));
  ASSERT_TRUE(first.has_value()) << run->standard_error();
  write_file(control_file(".checker_stop"), "STOP");
  write_file(control_file(".checker_pause"), "");
  // "STOP" and an empty pause file are not acted on, so both accounts are checked and nothing
  // pauses.
  write_file(control_file(".checker_confirm"), "skip");
  ASSERT_EQ(run->wait_for_exit(), 0) << run->standard_error();
  const auto lines = run->report_lines();
  EXPECT_EQ(result_of(lines), result_line(true, 2, "Check complete"));
  EXPECT_TRUE(lines_of_type(lines, "paused").empty());
  EXPECT_EQ(lines_of_type(lines, "check").size(), 2u);
  for (const char* name : {".checker_stop", ".checker_pause", ".checker_confirm"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(std::filesystem::exists(control_file(name)));
  }
}

TEST_F(CheckRun, ADelayRangeThatCannotBeDrawnFailsBeforeTheFirstAccount) {
  start_site(quick_accounts(2));
  // A config holding only the delay bounds. The minimum is above the maximum, so no delay can be
  // drawn and nothing is checked.
  auto run = start_check({{"delay_min", 3}, {"delay_max", 1}});
  ASSERT_EQ(run->wait_for_exit(), 0) << run->standard_error();
  const auto lines = run->report_lines();
  EXPECT_TRUE(lines_of_type(lines, "check").empty());
  const auto result = result_of(lines);
  EXPECT_EQ(result["success"], false);
  EXPECT_EQ(result["count"], 0);
  EXPECT_EQ(result["inserted"], 0);
  const std::string message = result["message"];
  // The message names both bounds with their values and gives the reason.
  EXPECT_EQ(message, "Invalid delay range (delay_min 3, delay_max 1): delay_min is greater than delay_max");
  EXPECT_TRUE(contains(messages_of(lines), "Check failed: " + message));
  // No index is saved and no row is marked checked, so the failure leaves the database as it was.
  EXPECT_EQ(checker_database::saved_progress(db), std::nullopt);
  for (const auto& row : checker_database::accounts(db)) EXPECT_FALSE(row.last_checked_at.has_value());
}

TEST_F(CheckRun, AConfigValueThatIsNotAWholeNumberFailsTheRunBeforeAnyAccount) {
  // A string, a fraction and a null: each case is a one-key config with a value that is not a
  // whole number.
  const json cases[] = {{{"months", "6"}}, {{"batch_size", 2.5}}, {{"rest_minutes", nullptr}}};
  start_site(quick_accounts(1), /*add_to_database=*/false);
  for (const auto& config : cases) {
    SCOPED_TRACE(config.dump());
    // Each case gets a fresh database holding just user1, so its untouched check time can be
    // tested.
    use_fresh_database();
    checker_database::add_account(db, "user1");
    auto run = start_check(config);
    ASSERT_EQ(run->wait_for_exit(), 0) << run->standard_error();
    const auto lines = run->report_lines();
    const auto result = result_of(lines);
    EXPECT_EQ(result["success"], false);
    EXPECT_EQ(result["count"], 0);
    EXPECT_TRUE(contains(messages_of(lines), "Check failed: " + std::string(result["message"])));
    EXPECT_TRUE(lines_of_type(lines, "check").empty());
    EXPECT_FALSE(checker_database::accounts(db)[0].last_checked_at.has_value());
  }
}

// Keeps whole warning-level log lines, not just their messages, so the level and text can both be
// checked.
std::vector<json> warnings_of(const std::vector<json>& lines) {
  std::vector<json> warnings;
  for (const auto& line : lines)
    if (line["type"] == "log" && line["level"] == "warning") warnings.push_back(line);
  return warnings;
}

// True if any "check" line names this handle, in any position.
bool checked(const std::vector<json>& lines, const std::string& handle) {
  return std::ranges::any_of(lines,
                             [&](const json& line) { return line["type"] == "check" && line["username"] == handle; });
}

TEST_F(CheckRun, AProfileThatCouldNotBeReadIsLeftUncheckedAndTheRunGoesOn) {
  json stuck = quick_profile();
  stuck["never_loads"] = true;
  json refused = quick_profile();
  refused["broken_connection"] = true;
  // One profile never loads and one breaks the connection. user3 is normal, so the run must get
  // past the other two.
  start_site({{"stuck", stuck}, {"refused", refused}, {"user3", quick_profile()}});
  auto run = start_check(check_config());
  ASSERT_EQ(run->wait_for_exit(std::chrono::minutes(3)), 0) << run->standard_error();
  const auto lines = run->report_lines();
  EXPECT_EQ(
      result_of(lines),
      (json{{"type", "result"}, {"success", true}, {"count", 3}, {"inserted", 1}, {"message", "Check complete"}}));
  EXPECT_EQ(lines_of_type(lines, "progress").size(), 4u) << "every account gets its progress line";
  // Even a profile that could not be read is followed by a wait: three waits in all.
  EXPECT_EQ(std::ranges::count_if(messages_of(lines), [](const std::string& m) { return m.starts_with("Waiting "); }),
            3);
  const auto warnings = warnings_of(lines);
  ASSERT_EQ(warnings.size(), 2u);
  // The warnings are in account order, stuck before refused, and each gives a reason after the
  // fixed prefix.
  for (const auto& [warning, handle] : {std::pair{warnings[0], "stuck"}, std::pair{warnings[1], "refused"}}) {
    SCOPED_TRACE(handle);
    const std::string message = warning["message"];
    const std::string prefix = std::string("Could not read the profile of @") + handle + ", left unchecked: ";
    EXPECT_TRUE(message.starts_with(prefix)) << message;
    EXPECT_GT(message.size(), prefix.size()) << "the reason follows";
    EXPECT_FALSE(checked(lines, handle));
  }
  const auto rows = checker_database::accounts(db);
  for (std::size_t i : {0u, 1u}) {
    SCOPED_TRACE(rows[i].username);
    EXPECT_FALSE(rows[i].last_checked_at.has_value());
    // The row's updated_at keeps the value it had before the run, showing that no column of the
    // row was written.
    EXPECT_EQ(rows[i].updated_at, "2024-01-01T00:00:00+00:00") << "the row is not written at all";
  }
  EXPECT_EQ(rows[2].followers_count, 10);

  // Both are still unchecked, so the next run takes them again.
  site->set_scenario({{"profiles", {{"stuck", quick_profile()}, {"refused", quick_profile()}}}});
  auto rerun = start_check(check_config());
  ASSERT_EQ(rerun->wait_for_exit(), 0) << rerun->standard_error();
  const auto again = rerun->report_lines();
  EXPECT_TRUE(contains(messages_of(again), "Total 2 users pending check"));
  EXPECT_EQ(result_of(again), result_line(true, 2, "Check complete"));
}

TEST_F(CheckRun, AccountsAreJudgedOnlyOnceThePageHasRenderedThem) {
  const auto recent = days_ago(5);
  const auto long_ago = days_ago(400);
  json late = quick_profile();
  // The timeline appears 3.5 seconds late. The account must still be judged on its article, not as
  // having none.
  late["timeline_delay_ms"] = 3500;
  const json late_replies = {
      {"articles", {{{"time", long_ago}}}}, {"replies", {{{"time", recent}}}}, {"replies_timeline_delay_ms", 3500}};
  const json empty = {{"followers", "3"}, {"replies_tab", false}};
  // The only article is by someone else, so the account has no post of its own and counts as
  // inactive.
  const json strangers_only = {{"replies_tab", false}, {"articles", {{{"author", "someone"}, {"time", recent}}}}};
  // These two never render their timelines. They must stay unchecked rather than being judged on
  // an empty page.
  const json never = {{"articles", {{{"time", recent}}}}, {"timeline_never_renders", true}};
  const json never_replies = {{"articles", {{{"time", long_ago}}}}, {"replies_timeline_never_renders", true}};
  // HTML cannot carry a lone surrogate, so the page's script writes it beside the limited notice.
  const json cut_name = {{"limited", true}, {"name_with_lone_surrogate", "Bob "}};
  start_site({{"late", late},
              {"latereplies", late_replies},
              {"empty", empty},
              {"strangers", strangers_only},
              {"never", never},
              {"neverreplies", never_replies},
              {"cutname", cut_name}});
  auto run = start_check(check_config());
  ASSERT_EQ(run->wait_for_exit(std::chrono::minutes(4)), 0) << run->standard_error();
  const auto lines = run->report_lines();
  // Seven accounts tried; five stored, because "never" and "neverreplies" are not written.
  EXPECT_EQ(
      result_of(lines),
      (json{{"type", "result"}, {"success", true}, {"count", 7}, {"inserted", 5}, {"message", "Check complete"}}));
  struct Judged {
    const char* handle;
    std::optional<std::string> last_post_at;
    std::optional<std::string> last_reply_at;
    bool inactive;
    bool suspended;
  };
  // "late" has a post time, checked only for being present. "latereplies" has a recent reply.
  // "empty" and "strangers" have no times and are inactive. "cutname" is suspended by its limited
  // notice.
  const Judged judged[] = {
      {"late", days_ago(1), std::nullopt, false, false},    {"latereplies", long_ago, recent, false, false},
      {"empty", std::nullopt, std::nullopt, true, false},   {"strangers", std::nullopt, std::nullopt, true, false},
      {"cutname", std::nullopt, std::nullopt, false, true},
  };
  const auto rows = checker_database::accounts(db);
  for (const auto& want : judged) {
    SCOPED_TRACE(want.handle);
    // Rows are found by username rather than by index, so the order of this table does not matter.
    auto row = std::ranges::find(rows, std::string(want.handle), &checker_database::StoredAccount::username);
    ASSERT_NE(row, rows.end());
    EXPECT_TRUE(row->last_checked_at.has_value());
    // The post time is the fake's "1 day ago" at start-up; only whether it was seen matters here.
    EXPECT_EQ(row->last_post_at.has_value(), want.last_post_at.has_value());
    EXPECT_EQ(row->last_reply_at, want.last_reply_at);
    EXPECT_EQ(row->is_inactive, want.inactive);
    EXPECT_EQ(row->is_suspended, want.suspended);
  }
  for (const char* handle : {"never", "neverreplies"}) {
    SCOPED_TRACE(handle);
    auto row = std::ranges::find(rows, std::string(handle), &checker_database::StoredAccount::username);
    ASSERT_NE(row, rows.end());
    EXPECT_FALSE(row->last_checked_at.has_value());
    // A profile that was not read keeps is_inactive at 0 as well as no check time.
    EXPECT_EQ(row->is_inactive, 0);
    EXPECT_FALSE(checked(lines, handle));
  }
  // Three warnings: one for each unrendered profile and one for the limited account.
  EXPECT_EQ(warnings_of(lines).size(), 3u) << "two not read, and the limited account's own line";
}

TEST_F(CheckRun, ABrowserLostMidRunEndsTheRunAsFailedAndKeepsWhatWasStored) {
  start_site(quick_accounts(5));
  // The two-second wait after user2 is when the browser is killed, between two accounts.
  auto run = start_check(check_config(2));
  auto second =
      run->wait_for_line([](const json& line) { return line["type"] == "check" && line["username"] == "user2"; });
  ASSERT_TRUE(second.has_value()) << run->standard_error();
  browser->kill();
  ASSERT_EQ(run->wait_for_exit(), 0) << run->standard_error();
  const auto lines = run->report_lines();
  const auto result = result_of(lines);
  EXPECT_EQ(result["success"], false);
  // A failed run reports zero counts, even though two accounts were already stored.
  EXPECT_EQ(result["count"], 0);
  EXPECT_EQ(result["inserted"], 0);
  const std::string message = result["message"];
  EXPECT_NE(message.find("browser"), std::string::npos) << message;
  EXPECT_TRUE(contains(messages_of(lines), "Check failed: " + message));
  EXPECT_EQ(lines_of_type(lines, "check").size(), 2u);
  // The index records the two finished accounts, so a run with --resume would go on from the
  // third.
  EXPECT_EQ(checker_database::saved_progress(db), "2");
  const auto rows = checker_database::accounts(db);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].username);
    // Exactly the first two rows, the ones checked before the browser was lost, have check times.
    EXPECT_EQ(rows[i].last_checked_at.has_value(), i < 2);
  }
}

TEST_F(CheckRun, ResumingCountsOnFromTheSavedIndexAndChecksTheWholeList) {
  start_site(quick_accounts(2));
  // The saved index says three accounts were done earlier. Both database accounts are still
  // unchecked, so both are pending.
  checker_database::set_saved_progress(db, "3");
  auto run = start_check(check_config(), {"--resume"});
  ASSERT_EQ(run->wait_for_exit(), 0) << run->standard_error();
  const auto lines = run->report_lines();
  const auto messages = messages_of(lines);
  // The resume message counts from one, so a saved index of 3 is announced as "From 4".
  EXPECT_TRUE(contains(messages, "From 4 users, resume checking..."));
  EXPECT_TRUE(contains(messages, "Total 2 users pending check"));
  std::vector<std::pair<int, int>> progress;
  for (const auto& line : lines_of_type(lines, "progress")) progress.emplace_back(line["current"], line["total"]);
  // The total is the saved index plus the pending accounts: 3 + 2 = 5. current starts at 3 and
  // goes up by one per account.
  EXPECT_EQ(progress, (std::vector<std::pair<int, int>>{{3, 5}, {4, 5}, {5, 5}}));
  EXPECT_EQ(lines_of_type(lines, "check").size(), 2u);
  EXPECT_EQ(result_of(lines), result_line(true, 2, "Check complete"));
}

TEST_F(CheckRun, ResumingFromASavedIndexThatCannotBeCountedOnFailsTheRun) {
  start_site(quick_accounts(1));
  // The largest signed 64-bit value. Counting on from it by even the one pending account would go
  // past that range.
  checker_database::set_saved_progress(db, "9223372036854775807");
  auto run = start_check(check_config(), {"--resume"});
  ASSERT_EQ(run->wait_for_exit(), 0) << run->standard_error();
  const auto lines = run->report_lines();
  const auto result = result_of(lines);
  EXPECT_EQ(result["success"], false);
  EXPECT_EQ(result["count"], 0);
  const std::string message = result["message"];
  // The failure message includes the saved value itself.
  EXPECT_NE(message.find("9223372036854775807"), std::string::npos) << message;
  EXPECT_TRUE(contains(messages_of(lines), "Check failed: " + message));
  EXPECT_TRUE(lines_of_type(lines, "check").empty());
  EXPECT_FALSE(checker_database::accounts(db)[0].last_checked_at.has_value());
}

TEST(CheckRunWithoutBrowser, AClosedEndpointFailsTheRunAfterDeletingTheControlFiles) {
  TempDir dir;
  const auto db = dir / "brantel.db";
  checker_database::create(db);
  checker_database::add_account(db, "user1");
  write_file(dir / ".checker_stop", "stop");
  const auto endpoint = "http://127.0.0.1:" + std::to_string(testing_support::unused_local_port());
  // No --config is given, and nothing listens on the port, so the connection fails after start-up.
  WorkerRun run({BRANTEL_EXE, "check", "--cdp-url", endpoint, "--db-path", db.string()});
  ASSERT_EQ(run.wait_for_exit(), 0) << run.standard_error();
  const auto lines = run.report_lines();
  // The whole report is four lines, with the error log third and the result line last.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[2]["level"], "error");
  const auto result = result_of(lines);
  EXPECT_EQ(result["success"], false);
  EXPECT_EQ(result["count"], 0);
  EXPECT_EQ(lines[2]["message"], "Check failed: " + std::string(result["message"]));
  // The stop file written beforehand is gone, so the control files are deleted before the
  // connection is tried.
  EXPECT_FALSE(std::filesystem::exists(dir / ".checker_stop"));
  EXPECT_FALSE(checker_database::accounts(db)[0].last_checked_at.has_value());
}

}  // namespace
