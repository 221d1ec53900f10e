/*
 * Exercises the store side of auto unfollow. `account_store::unfollow_candidates` picks the
 * handles to unfollow, and `auto_unfollow::update_unfollowed_in_db` marks one account, returning a
 * `Marking` and writing report lines. The tests check that result, the exact messages, and what
 * lands in `following_users` and `action_logs`. The `SelectionAccountsTest` fixture supplies
 * `db_`, `dir_` and the seeded accounts named in the cases. The retry tests keep the database busy
 * or a table locked from another connection, then release it from an async thread while the
 * marking tries again within its `MarkingRetry` budget and pause.
 */
#include "auto_unfollow.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <future>
#include <thread>

#include "account_store.h"
#include "accounts_db.h"
#include "database_hold.h"
#include "report_lines.h"
#include "selection_accounts_test_base.h"
#include "temp_dir.h"

namespace auto_unfollow {

// Lets GoogleTest print a `Marking` by name in failure messages. The array is indexed by the
// enumerator's integer value, so its order must follow the enum's; a new enumerator needs a name
// here or the lookup reads past the array.
void PrintTo(Marking marking, std::ostream* out) {
  constexpr const char* kNames[] = {"marked", "no_row_changed", "not_recorded"};
  *out << kNames[static_cast<int>(marking)];
}

}  // namespace auto_unfollow

namespace {

using auto_unfollow::Marking;
using auto_unfollow::MarkingRetry;
using std::chrono_literals::operator""s;

// Empty subclass so these tests are named `AutoUnfollowStore` while reusing the selection
// fixture's database and seeded accounts.
class AutoUnfollowStore : public SelectionAccountsTest {};

TEST_F(AutoUnfollowStore, Selection) {
  struct Case {
    const char* name;
    std::optional<std::string> handle;
    std::vector<std::string> selected;
  };
  // With no handle or an empty one, every inactive candidate comes back in id order. A given
  // handle is taken even when that account is active ("busy"), but never when it is already
  // unfollowed or limited. Handles match case-sensitively, so "Quiet" finds nothing.
  const Case cases[] = {
      {"all inactive, in id order", std::nullopt, {"quiet", "later"}},
      {"empty handle takes all", "", {"quiet", "later"}},
      {"one inactive account", "later", {"later"}},
      {"an active account all the same", "busy", {"busy"}},
      {"already unfollowed", "gone", {}},
      {"limited", "limited", {}},
      {"unknown", "nobody", {}},
      {"letter case counts", "Quiet", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto selection = account_store::unfollow_candidates(db_.string(), c.handle);
    ASSERT_TRUE(selection.has_value()) << selection.error();
    // A handle that selects nothing still yields a value holding an empty list, not an error.
    EXPECT_EQ(*selection, c.selected);
  }
}

TEST_F(AutoUnfollowStore, SelectionErrorIsReturned) {
  // Without the table the query itself fails, and that failure must come back as an error rather
  // than as an empty selection.
  accounts_db::execute(db_, "DROP TABLE following_users");
  EXPECT_FALSE(account_store::unfollow_candidates(db_.string(), std::nullopt).has_value());
}

// One marking must set the row's `unfollowed_at` and `updated_at` and the action's `created_at`
// from a single timestamp, which is why the three are compared for equality rather than checked
// separately.
TEST_F(AutoUnfollowStore, MarkingWritesTheRowAndOneActionWithOneTimeStamp) {
  Marking marking = Marking::not_recorded;
  const auto lines =
      capture_report_lines([&] { marking = auto_unfollow::update_unfollowed_in_db(db_.string(), "quiet"); });
  EXPECT_EQ(marking, Marking::marked);
  EXPECT_EQ(log_messages(lines), std::vector<std::string>{"Marked @quiet as unfollowed, affected 1 rows"});
  // The success report carries no "level" key, unlike the warn and error lines other runs write.
  EXPECT_FALSE(lines.at(0).contains("level"));

  const auto row = accounts_db::account(db_, "quiet");
  ASSERT_TRUE(row.has_value());
  EXPECT_TRUE(row->unfollowed);
  ASSERT_TRUE(row->unfollowed_at.has_value());
  EXPECT_TRUE(accounts_db::is_local_timestamp(*row->unfollowed_at)) << *row->unfollowed_at;
  EXPECT_EQ(row->updated_at, *row->unfollowed_at);
  EXPECT_TRUE(row->is_inactive);

  const auto logs = accounts_db::action_logs(db_);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].username, "quiet");
  EXPECT_EQ(logs[0].action_type, "unfollow");
  EXPECT_EQ(logs[0].status, "success");
  EXPECT_EQ(logs[0].detail, "auto_unfollow");
  EXPECT_EQ(logs[0].created_at, *row->unfollowed_at);
  // Only the named account is touched; a neighbouring inactive candidate stays unmarked.
  EXPECT_FALSE(accounts_db::account(db_, "later")->unfollowed);
}

TEST_F(AutoUnfollowStore, MarkingAnUnknownAccountChangesNoRow) {
  // Starts from a value the call must overwrite, so an unchanged variable cannot pass the check.
  Marking marking = Marking::marked;
  const auto lines =
      capture_report_lines([&] { marking = auto_unfollow::update_unfollowed_in_db(db_.string(), "nobody"); });
  EXPECT_EQ(marking, Marking::no_row_changed);
  // An update matching no row is not an error: it is reported with "affected 0 rows" and returned
  // as `no_row_changed`.
  EXPECT_EQ(log_messages(lines), std::vector<std::string>{"Marked @nobody as unfollowed, affected 0 rows"});
}

// The run's minute would be tried in vain: these failures do not pass, so they are reported at once.
TEST_F(AutoUnfollowStore, FailedMarkingIsReportedAtOnceAndLeavesNeitherRow) {
  struct Case {
    const char* name;
    const char* sql;
    const char* reason;
  };
  // The trigger aborts the action insert with the same text SQLite uses for a busy database. The
  // single expected message, with no "trying again" line, shows that matching words alone do not
  // cause a retry.
  const Case cases[] = {
      {"no action table", "DROP TABLE action_logs", "no such table: action_logs"},
      {"refused in a busy database's words",
       "CREATE TRIGGER refuse BEFORE INSERT ON action_logs BEGIN SELECT RAISE(ABORT, 'database is locked'); END",
       "database is locked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own database, so one case's dropped table or trigger cannot reach the
    // next.
    const auto db = dir_ / (std::string(c.name) + ".db");
    accounts_db::create_schema(db);
    accounts_db::insert_selection_accounts(db);
    accounts_db::execute(db, c.sql);
    Marking marking = Marking::marked;
    const auto lines = capture_report_lines(
        [&] { marking = auto_unfollow::update_unfollowed_in_db(db.string(), "quiet", {.budget = 30s, .pause = 1s}); });
    EXPECT_EQ(marking, Marking::not_recorded);
    EXPECT_EQ(log_messages(lines), std::vector<std::string>{"Unfollowed @quiet on the site but could not record it: " +
                                                            std::string(c.reason)});
    // The update of `following_users` does not survive the failed action insert: the row stays
    // unmarked and keeps no timestamp.
    EXPECT_FALSE(accounts_db::account(db, "quiet")->unfollowed);
    EXPECT_EQ(accounts_db::account(db, "quiet")->unfollowed_at, std::nullopt);
  }
}

// Budgets shorter than the run's minute, so that giving up need not take one; each try keeps its 5 s busy wait.
TEST_F(AutoUnfollowStore, MarkingIsTriedAgainWhileAnotherProgramHoldsTheDatabase) {
  struct Case {
    const char* name;
    // Blocks the marking for a while so that the retry path is taken before the final outcome.
    std::optional<std::chrono::seconds> held_for;  // none: until the marking has given up
    MarkingRetry retry;
    Marking marking;
    const char* last_message;
  };
  // First case: the first try busy-waits about 5 s and fails, then pauses 1 s. The second try is
  // still waiting when the hold ends at 7 s, so it succeeds. Second case: the hold never ends, so
  // the tries run out within the 8 s budget and the locked error is reported.
  const Case cases[] = {
      {"released after one busy wait",
       7s,
       {.budget = 30s, .pause = 1s},
       Marking::marked,
       "Marked @quiet as unfollowed, affected 1 rows"},
      {"held beyond the budget",
       std::nullopt,
       {.budget = 8s, .pause = 1s},
       Marking::not_recorded,
       "Unfollowed @quiet on the site but could not record it: database is locked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto db = dir_ / (std::string(c.name) + ".db");
    accounts_db::create_schema(db);
    accounts_db::insert_selection_accounts(db);
    // The hold keeps the database locked from another connection until `release()` is called.
    DatabaseHold hold(db);
    std::future<void> released;
    // Only a case with a duration releases the hold from a thread; otherwise it stays held through
    // the whole marking.
    if (c.held_for) {
      released = std::async(std::launch::async, [&] {
        std::this_thread::sleep_for(*c.held_for);
        hold.release();
      });
    }
    Marking marking = Marking::marked;
    const auto lines =
        capture_report_lines([&] { marking = auto_unfollow::update_unfollowed_in_db(db.string(), "quiet", c.retry); });
    // Waits for the releasing thread before reading results. The unconditional `release()` frees
    // the never-released case's database so the rows below can be read.
    if (released.valid()) released.get();
    hold.release();

    EXPECT_EQ(marking, c.marking);
    const auto messages = log_messages(lines);
    // At least one retry message must precede the final one.
    ASSERT_GE(messages.size(), 2u);
    EXPECT_EQ(messages.front(), "Could not mark @quiet yet, trying again: database is locked");
    EXPECT_EQ(messages.back(), c.last_message);
    const bool marked = c.marking == Marking::marked;
    EXPECT_EQ(accounts_db::account(db, "quiet")->unfollowed, marked);
    // One action row only when marking succeeded; a failed marking leaves `action_logs` empty.
    EXPECT_EQ(accounts_db::action_logs(db).size(), marked ? 1u : 0u);
  }
}

// Connections opened meanwhile share one cache, and so meet table locks: SQLITE_LOCKED, not SQLITE_BUSY.
class SharedCache {
 public:
  // Shared-cache mode is a process-wide SQLite setting read when a connection opens, so it must be
  // on before the connections below open. The destructor turns it off again so later tests open
  // private caches.
  SharedCache() { sqlite3_enable_shared_cache(1); }
  ~SharedCache() { sqlite3_enable_shared_cache(0); }
  SharedCache(const SharedCache&) = delete;
  SharedCache& operator=(const SharedCache&) = delete;
};

// A second connection holds an open write transaction on `following_users`, updating a different
// row. Under a shared cache the marking meets the table lock rather than a busy database, and must
// treat that as worth retrying too.
TEST_F(AutoUnfollowStore, MarkingIsTriedAgainWhileATableIsLocked) {
  const SharedCache shared_cache;
  auto writer = store::Connection::open(db_.string());
  ASSERT_TRUE(writer.has_value());
  // `BEGIN` with no `COMMIT` keeps the transaction, and so the table lock, open until the thread
  // commits 2 s later.
  ASSERT_TRUE(writer->exec("BEGIN; UPDATE following_users SET bio = 'busy' WHERE username = 'busy'").has_value());
  auto released = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(2s);
    (void)writer->exec("COMMIT");
  });
  Marking marking = Marking::not_recorded;
  const auto lines = capture_report_lines(
      [&] { marking = auto_unfollow::update_unfollowed_in_db(db_.string(), "quiet", {.budget = 30s, .pause = 1s}); });
  // Joins the committing thread before reading the row, so `writer` is no longer in use.
  released.get();

  EXPECT_EQ(marking, Marking::marked);
  const auto messages = log_messages(lines);
  ASSERT_GE(messages.size(), 2u);
  EXPECT_EQ(messages.front(), "Could not mark @quiet yet, trying again: database table is locked");
  EXPECT_EQ(messages.back(), "Marked @quiet as unfollowed, affected 1 rows");
  EXPECT_TRUE(accounts_db::account(db_, "quiet")->unfollowed);
}

}  // namespace
