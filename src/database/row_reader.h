#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>

#include "common/sqlite_statement.h"

namespace database_detail {

// Reads one row column by column and keeps the first value that breaks its rule, so a record
// reads top to bottom and is checked once.
class RowReader {
 public:
  explicit RowReader(const sqlite::Statement& row) : row_(row) {}
  std::int64_t integer(int column) { return take(row_.integer(column)); }
  bool flag(int column) { return take(row_.flag(column)); }
  std::string text(int column) { return take(row_.text(column)); }
  std::optional<std::string> optional_text(int column) { return take(row_.optional_text(column)); }
  const std::optional<std::string>& error() const { return error_; }

 private:
  template <typename T>
  T take(std::expected<T, std::string> value) {
    if (value) return std::move(*value);
    if (!error_) error_ = std::move(value.error());
    return T{};
  }

  const sqlite::Statement& row_;
  std::optional<std::string> error_;
};

}  // namespace database_detail
