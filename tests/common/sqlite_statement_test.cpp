/*
 * Checks sqlite::Statement's typed column readers and its error texts against an in-memory table
 * of three rows. The rows are an ordinary row, an all-NULL row, and a row holding 4294967296 and a
 * text value that is not valid UTF-8. Strict readers such as integer, text and flag return an
 * error that names the stored class and the column. optional_text, is_null and column_text accept
 * what the strict readers refuse. Further tests show that a failed bind surfaces at execution time
 * and that prepare reports the engine's own message.
 */
#include "common/sqlite_statement.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

// Each test gets a fresh database. The unique_ptr closes it with sqlite3_close when the test ends.
struct MemoryDatabase {
  MemoryDatabase() {
    sqlite3* opened = nullptr;
    sqlite3_open(":memory:", &opened);
    handle.reset(opened);
    sqlite3_exec(opened,
                 "CREATE TABLE t (i INTEGER, s TEXT, r REAL);"
                 "INSERT INTO t VALUES (7, 'seven', 1.5), (NULL, NULL, NULL), (4294967296, CAST(x'C328' AS TEXT), 0);",
                 nullptr, nullptr, nullptr);
  }
  sqlite3* get() const { return handle.get(); }
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> handle{nullptr, &sqlite3_close};
};

TEST(SqliteStatement, ColumnRulesHoldEachColumnToItsStorageClass) {
  MemoryDatabase db;
  auto statement = sqlite::Statement::prepare(db.get(), "SELECT i, s, r FROM t ORDER BY rowid");
  ASSERT_TRUE(statement) << statement.error();

  ASSERT_EQ(statement->step(), true);
  EXPECT_EQ(statement->integer(0), 7);
  // flag reads the nonzero integer 7 as true.
  EXPECT_EQ(statement->flag(0), true);
  EXPECT_EQ(statement->text(1), "seven");
  // The REAL value 1.5 is not converted. The error names the stored class, the index and the
  // column name.
  EXPECT_EQ(statement->integer(2).error(), "Invalid column type REAL at index 2 (r), expected INTEGER");

  ASSERT_EQ(statement->step(), true);
  // optional_text maps NULL to nullopt, while text refuses it with an error.
  EXPECT_EQ(statement->optional_text(1), std::nullopt);
  EXPECT_TRUE(statement->is_null(0));
  EXPECT_EQ(statement->column_text(1), std::nullopt);
  EXPECT_EQ(statement->text(1).error(), "Invalid column type NULL at index 1 (s), expected TEXT");

  ASSERT_EQ(statement->step(), true);
  // 4294967296 is 2^32, too large for flag, which reports it as out of range.
  EXPECT_EQ(statement->flag(0).error(), "Integer 4294967296 out of range at index 0");
  EXPECT_EQ(statement->text(1).error(), "Invalid UTF-8 text at index 1");
  // column_text returns the raw bytes without checking UTF-8.
  EXPECT_EQ(statement->column_text(1), std::optional<std::string>("\xc3("));

  EXPECT_EQ(statement->step(), false);
}

// Index 3 is past the statement's two parameters. The chain still continues to bind index 2, but
// run reports the first failure and executes nothing, so the table keeps its three rows.
TEST(SqliteStatement, AFailedBindIsReportedByTheFirstStepAndNothingRuns) {
  MemoryDatabase db;
  auto insert = sqlite::Statement::prepare(db.get(), "INSERT INTO t (i, s) VALUES (?1, ?2)");
  ASSERT_TRUE(insert) << insert.error();
  insert->bind(1, std::int64_t{1}).bind(3, std::string_view("out of range")).bind(2, std::string_view("kept"));
  EXPECT_EQ(insert->run().error(), "column index out of range");

  auto count = sqlite::Statement::prepare(db.get(), "SELECT count(*) FROM t");
  ASSERT_TRUE(count);
  ASSERT_EQ(count->step(), true);
  EXPECT_EQ(count->integer(0), 3);
}

TEST(SqliteStatement, PrepareReportsTheEnginesText) {
  MemoryDatabase db;
  auto statement = sqlite::Statement::prepare(db.get(), "SELECT nope FROM t");
  ASSERT_FALSE(statement);
  // The error is the engine's message text without any prefix.
  EXPECT_EQ(statement.error(), "no such column: nope");
}

}  // namespace
