/*
 * Checks the pieces the recheck task is built from, each against a table of cases or a small
 * database. Count text is parsed with the built-in language units, limited notices are matched,
 * and settings are read from JSON config. Delays are drawn from a range, and the account store
 * selects accounts and stores a check. The store tests run on the database that
 * SelectionAccountsTest creates fresh for each test.
 */
#include "recheck_inactive.h"

#include <gtest/gtest.h>

#include <set>

#include "account_store.h"
#include "accounts_db.h"
#include "lang/lang_config.h"
#include "selection_accounts_test_base.h"
#include "settings.h"
#include "temp_dir.h"

namespace {

// A count is the number times its unit. For example, "12.5K Followers" gives 12.5 × 1000 = 12500,
// and "3 months" is expected to read as 3 million. In "1.005K", the double nearest 1.005 lies just
// below it, so the product 1004.99… is truncated to 1004.
TEST(CountParsingWithBuiltinUnits, UnitsDigitsAndCommas) {
  struct Case {
    std::string text;
    std::int64_t count;
  };
  const Case cases[] = {
      {"12.5K Followers", 12500},
      {"1,234 Following", 1234},
      {"1.5k", 1500},
      {"2.5 M", 2500000},
      {"1.2M Followers", 1200000},
      {"1.2B", 1200000000},  // B is a common unit beside the language file's
      {"3 months", 3000000},
      {"3 Months", 3000000},
      {"1M 5K", 5000},   // K is looked for first
      {"12.K", 12000},   // a point without digits after it still ends the number
      {"1.005K", 1004},  // the product is cut toward zero
      {"  42  ", 42},
      {"5\u00a0K", 5000},                      // no-break space between number and unit
      {"\u0661\u0662K", 12000},                // Arabic-Indic digits
      {"\uff11,\uff12\uff13\uff14", 1234},     // full-width digits
      {"99999999999999999999999", INT64_MAX},  // saturates instead of wrapping
      {"9999999999999999999999K", INT64_MAX},
      {std::string(400, '9') + "K", INT64_MAX},  // beyond the range of a double
      {"", 0},
      {"Followers", 0},
      {",", 0},
      {",,, 12", 0},  // the first run is commas alone
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(lang::parse_count(lang::builtin_config(), c.text, ""), c.count);
  }
}

// The cases show the phrase matched as given or after lower-casing, so mixed and upper case both
// count. Another verb or another language does not.
TEST(RecheckLimitedNotice, ExactOrLowerCaseMatch) {
  struct Case {
    const char* text;
    bool limited;
  };
  const Case cases[] = {
      {"Caution: This account has been temporarily limited. Learn more", true},
      {"This Account Has Been Temporarily Limited", true},
      {"THIS ACCOUNT HAS BEEN TEMPORARILY LIMITED", true},
      {"Your account has been temporarily limited", true},
      {"This account has been temporarily restricted", false},
      {"Cuenta limitada temporalmente", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(recheck_inactive::is_limited_notice(c.text), c.limited);
  }
}

// The cases show how each key is treated. An empty object gives the defaults 6, 5 and 10. A
// negative months value is kept as read. Wrongly typed batch_size and unfollow_mode are passed
// over. A wrong type, a fraction or an out-of-range number in months or a delay refuses the whole
// config, as does any config that is not an object.
TEST(RecheckSettings, DefaultsIntegersAndRefusals) {
  struct Case {
    const char* config;
    std::optional<settings::Settings> settings;
  };
  const Case cases[] = {
      {"{}", settings::Settings{6, 5, 10}},
      {R"({"months":3,"delay_min":0,"delay_max":0})", settings::Settings{3, 0, 0}},
      {R"({"months":-1,"batch_size":"x","unfollow_mode":"auto"})", settings::Settings{-1, 5, 10}},
      {R"({"months":"6"})", std::nullopt},
      {R"({"delay_min":1.5})", std::nullopt},
      {R"({"delay_max":true})", std::nullopt},
      {R"({"delay_max":18446744073709551615})", std::nullopt},
      {"[]", std::nullopt},
      {"7", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    const auto settings = settings::read_settings(nlohmann::json::parse(c.config));
    // An ASSERT inside the loop returns from the test, so one mismatch here ends all later cases.
    ASSERT_EQ(settings.has_value(), c.settings.has_value());
    // Refused configs stop here, since their expected value is empty and cannot be dereferenced.
    if (!settings) continue;
    EXPECT_EQ(settings->months, c.settings->months);
    EXPECT_EQ(settings->delay_min, c.settings->delay_min);
    EXPECT_EQ(settings->delay_max, c.settings->delay_max);
  }
}

// With 400 draws over three values, the chance that one value never appears is about 3 ×
// (2/3)^400, which is negligible.
TEST(RecheckDelay, DrawsEveryWholeSecondOfTheRangeAndNothingElse) {
  std::set<std::int64_t> drawn;
  for (int i = 0; i < 400; ++i) {
    const auto delay = settings::draw_delay(2, 4);
    ASSERT_TRUE(delay.has_value());
    drawn.insert(*delay);
  }
  EXPECT_EQ(drawn, (std::set<std::int64_t>{2, 3, 4}));
  EXPECT_EQ(settings::draw_delay(3, 3), 3);
  EXPECT_EQ(settings::draw_delay(0, 0), 0);
}

// The error text is expected to name the minimum that was too high.
TEST(RecheckDelay, MinimumAboveMaximumIsAnError) {
  const auto delay = settings::draw_delay(10, 5);
  ASSERT_FALSE(delay.has_value());
  EXPECT_NE(delay.error().find("10"), std::string::npos);
}

class RecheckStore : public SelectionAccountsTest {};

TEST_F(RecheckStore, SelectsInactiveAccountsNotUnfollowedLimitedIncluded) {
  const auto selection = account_store::inactive_accounts(db_.string());
  ASSERT_TRUE(selection.has_value()) << selection.error();
  // The vector comparison also checks the order of the selected names.
  EXPECT_EQ(*selection, (std::vector<std::string>{"quiet", "limited", "later"}));
}

// Only last_checked_at is expected to be a local timestamp, and updated_at must equal it. A row
// that was not stored ("later") keeps its seeded updated_at.
TEST_F(RecheckStore, StoresTheWholeRecordWithOneTimeStamp) {
  report::CheckResult result;
  result.username = "quiet";
  result.followers_count = 12500;
  result.following_count = 7;
  result.last_post_at = "2024-01-15T10:30:00.000Z";
  result.is_suspended = true;
  ASSERT_TRUE(account_store::store_check(db_.string(), result).has_value());
  const auto row = accounts_db::account(db_, "quiet");
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->followers_count, 12500);
  EXPECT_EQ(row->following_count, 7);
  EXPECT_EQ(row->last_post_at, "2024-01-15T10:30:00.000Z");
  EXPECT_EQ(row->last_reply_at, std::nullopt);
  EXPECT_FALSE(row->is_inactive);
  EXPECT_TRUE(row->is_suspended);
  ASSERT_TRUE(row->last_checked_at.has_value());
  EXPECT_TRUE(accounts_db::is_local_timestamp(*row->last_checked_at)) << *row->last_checked_at;
  EXPECT_EQ(row->updated_at, *row->last_checked_at);
  EXPECT_EQ(accounts_db::account(db_, "later")->updated_at, "2024-01-01T00:00:00");
}

// Dropping the table makes both calls return an error value instead of throwing.
TEST_F(RecheckStore, DatabaseErrorsAreReturned) {
  accounts_db::execute(db_, "DROP TABLE following_users");
  EXPECT_FALSE(account_store::inactive_accounts(db_.string()).has_value());
  report::CheckResult result;
  result.username = "quiet";
  EXPECT_FALSE(account_store::store_check(db_.string(), result).has_value());
}

}  // namespace
