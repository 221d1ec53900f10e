#pragma once

#include <filesystem>

#include "store.h"

// Another program holding the database file: an exclusive transaction on a connection of its own, so that
// every other connection finds it locked until the hold is released.
class DatabaseHold {
 public:
  explicit DatabaseHold(const std::filesystem::path& db);
  ~DatabaseHold();
  DatabaseHold(const DatabaseHold&) = delete;
  DatabaseHold& operator=(const DatabaseHold&) = delete;

  void release();

 private:
  store::Connection connection_;
  bool held_ = true;
};
