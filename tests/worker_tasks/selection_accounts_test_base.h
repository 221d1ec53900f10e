/*
 * Gives each test a new database file in its own temporary directory, with the schema and the
 * selection accounts already in it.
 */
#pragma once

#include <gtest/gtest.h>

#include "accounts_db.h"
#include "temp_dir.h"

// A database holding the accounts of accounts_db::insert_selection_accounts.
class SelectionAccountsTest : public testing::Test {
 protected:
  void SetUp() override {
    accounts_db::create_schema(db_);
    accounts_db::insert_selection_accounts(db_);
  }
  testing_support::TempDir dir_;
  std::filesystem::path db_ = dir_ / "brantel.db";
};
