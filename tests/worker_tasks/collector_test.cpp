/*
 * Tests for the collector's pieces: reading an account handle from a tab address and from a cell
 * link, recognizing the account's following list, locating and using the stop file, and inserting
 * a collected user. Table-driven tests label each row with SCOPED_TRACE so that a failing row is
 * named and the loop still runs the rest. The insert tests use a fixture that gives each test a
 * new temporary database with its schema already created. They check that a successful insert
 * writes no report line, that an existing row is left as it was, and that a database error becomes
 * one error-level report line rather than an exception.
 */
#include "collector.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "accounts_db.h"
#include "browser_session.h"
#include "control_files.h"
#include "report_lines.h"
#include "temp_dir.h"

namespace {

// One table row: a label shown through SCOPED_TRACE, the input text, and the handle expected, or
// nullopt when none should be read.
struct HandleCase {
  const char* name;
  const char* text;
  std::optional<std::string> handle;
};

// Only the first path segment is taken, after the query and fragment are cut off, and only when
// the host is one of the site's hosts or a subdomain of one, with letter case ignored. A bare
// host, an empty first segment, a host that only ends in the same letters, or the site named
// inside another site's query all give nothing.
TEST(CollectorHandle, FromTabAddress) {
  const HandleCase cases[] = {
      {"profile", "https://x.com/alice", "alice"},
      {"home page", "https://x.com/home", "home"},
      {"deeper path", "https://x.com/alice/status/1234", "alice"},
      {"former host", "https://twitter.com/bob", "bob"},
      {"query dropped", "https://x.com/home?lang=en", "home"},
      {"fragment dropped", "https://x.com/alice#top", "alice"},
      {"query right after the host", "https://x.com?lang=en", std::nullopt},
      {"subdomain", "https://mobile.twitter.com/bob/following", "bob"},
      {"site root", "https://x.com/", std::nullopt},
      {"no path", "https://x.com", std::nullopt},
      {"empty segment", "https://x.com//alice", std::nullopt},
      {"new tab", "about:blank", std::nullopt},
      {"host letter case", "https://X.COM/alice", "alice"},
      {"dots literal", "https://xacom/alice", std::nullopt},
      {"host only mentioned", "https://www.google.com/search?q=x.com/carol", std::nullopt},
      {"host name ending in it", "https://netflix.com/carol", std::nullopt},
      {"other host in the query", "https://x.com/search?q=twitter.com/dave", "search"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(collector::handle_from_address(c.text), c.handle);
  }
}

// Only site-relative links that start with a single slash count. The text up to the next slash,
// '?' or '#' is the handle, so "/alice/photo" gives "alice", while "//alice", "/?x", relative
// links and absolute links give nothing.
TEST(CollectorHandle, FromCellLink) {
  const HandleCase cases[] = {
      {"plain", "/alice", "alice"},
      {"trailing slash", "/alice/", "alice"},
      {"sub-page", "/alice/photo", "alice"},
      {"query", "/alice?s=1", "alice"},
      {"fragment", "/alice#x", "alice"},
      {"root", "/", std::nullopt},
      {"empty first segment", "//alice", std::nullopt},
      {"query only", "/?x", std::nullopt},
      {"relative", "alice", std::nullopt},
      {"absolute address", "https://x.com/alice", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(browser_session::handle_from_href(c.text), c.handle);
  }
}

// The site may answer the list under another spelling of the same address; any other page is not the list.
TEST(CollectorFollowingList, ShownAtTheTabsAddress) {
  // Each case pairs the address the tab reports with whether it counts as alice's following list.
  const struct {
    const char* name;
    const char* address;
    bool shown;
  } cases[] = {
      {"as opened", "https://x.com/alice/following", true},
      {"handle in other letter case", "https://x.com/Alice/Following", true},
      {"host in capitals", "https://X.COM/alice/following", true},
      {"former host", "https://twitter.com/alice/following", true},
      {"trailing slash", "https://x.com/alice/following/", true},
      {"query and fragment", "https://x.com/alice/following?lang=en#top", true},
      {"home", "https://x.com/home", false},
      {"the account's profile", "https://x.com/alice", false},
      {"another account's list", "https://x.com/bob/following", false},
      {"a longer handle", "https://x.com/alice2/following", false},
      {"the account's followers", "https://x.com/alice/followers", false},
      {"deeper page", "https://x.com/alice/following/more", false},
      {"another site", "https://example.com/alice/following", false},
      {"new tab", "about:blank", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Per the cases, the handle and the "following" segment match regardless of letter case, and
    // one trailing slash, the query and the fragment are ignored. "alice2" does not match "alice",
    // and an extra segment after "following" does not match either.
    EXPECT_EQ(collector::shows_following_list(c.address, "alice"), c.shown);
  }
}

// The stop file goes in the database's own directory. A bare file name gives a path relative to
// the current directory, and an empty database path gives no stop file.
TEST(CollectorStopFile, LiesBesideTheDatabase) {
  EXPECT_EQ(control_files::collector_stop_file_for("/data/Corvane/brantel.db"),
            std::filesystem::path("/data/Corvane/.collector_stop"));
  EXPECT_EQ(control_files::collector_stop_file_for("brantel.db"), std::filesystem::path(".collector_stop"));
  EXPECT_EQ(control_files::collector_stop_file_for(""), std::nullopt);
}

// Only the file's existence counts, so an empty file stops the run. Clearing a file that is absent
// does nothing and raises no error, so clear_stop may be called twice in a row.
TEST(CollectorStopFile, ExistenceCountsAndClearingIgnoresAbsence) {
  testing_support::TempDir dir;
  const auto stop_file = dir / ".collector_stop";
  EXPECT_FALSE(control_files::is_stopped(stop_file));
  testing_support::write_file(stop_file, "");
  EXPECT_TRUE(control_files::is_stopped(stop_file));
  control_files::clear_stop(stop_file);
  EXPECT_FALSE(control_files::is_stopped(stop_file));
  control_files::clear_stop(stop_file);
  EXPECT_FALSE(control_files::is_stopped(stop_file));
}

// dir_ is declared before db_, and members are initialized in declaration order, so db_ is built
// from a directory that already exists.
class CollectorInsert : public testing::Test {
 protected:
  void SetUp() override { accounts_db::create_schema(db_); }
  testing_support::TempDir dir_;
  std::filesystem::path db_ = dir_ / "brantel.db";
};

// display_name was passed as nullopt and stays null. created_at equals updated_at, so one local
// timestamp fills both. The second row keeps its defaults: active, and never checked.
TEST_F(CollectorInsert, WritesHandleAvatarAndOneLocalTimeStamp) {
  const auto lines = capture_report_lines([&] {
    collector::insert_user_to_db(db_.string(), "alice", std::nullopt, "https://pbs.twimg.com/profile_images/1/a.jpg");
    collector::insert_user_to_db(db_.string(), "bob", std::nullopt, std::nullopt);
  });
  EXPECT_TRUE(lines.empty());
  const auto rows = accounts_db::accounts(db_);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].username, "alice");
  EXPECT_EQ(rows[0].display_name, std::nullopt);
  EXPECT_EQ(rows[0].avatar_url, "https://pbs.twimg.com/profile_images/1/a.jpg");
  EXPECT_TRUE(accounts_db::is_local_timestamp(rows[0].created_at)) << rows[0].created_at;
  EXPECT_EQ(rows[0].created_at, rows[0].updated_at);
  EXPECT_EQ(rows[1].avatar_url, std::nullopt);
  EXPECT_FALSE(rows[1].is_inactive);
  EXPECT_EQ(rows[1].last_checked_at, std::nullopt);
}

// A username that is already stored is not overwritten: the old avatar, the inactive flag and
// created_at all survive the second insert.
TEST_F(CollectorInsert, KeepsAnExistingRowUnchanged) {
  accounts_db::Account stored{.username = "alice", .avatar_url = "old.jpg", .is_inactive = true};
  accounts_db::insert_account(db_, stored);
  collector::insert_user_to_db(db_.string(), "alice", std::nullopt, "new.jpg");
  const auto rows = accounts_db::accounts(db_);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].avatar_url, "old.jpg");
  EXPECT_TRUE(rows[0].is_inactive);
  EXPECT_EQ(rows[0].created_at, stored.created_at);
}

// Dropping the table makes the insert fail. The call must return normally, because an exception
// would fail the test. It must also leave exactly one error-level line that starts with the fixed
// prefix and carries the database's own message.
TEST_F(CollectorInsert, FailureIsLoggedAndNotRaised) {
  accounts_db::execute(db_, "DROP TABLE following_users");
  const auto lines =
      capture_report_lines([&] { collector::insert_user_to_db(db_.string(), "alice", std::nullopt, std::nullopt); });
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["level"], "error");
  EXPECT_THAT(lines[0]["message"].get<std::string>(), testing::StartsWith("Database insert failed: no such table"));
}

}  // namespace
