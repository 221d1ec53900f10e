#pragma once

#include <sqlite3.h>

#include <expected>
#include <string>

#include "database/timestamp.h"

namespace database_detail {

// Creates the four tables, seeds the three settings, adds is_suspended where it is missing and
// drops the two unused keys; every step is safe to repeat and stops at the first failure.
std::expected<void, std::string> prepare_schema(sqlite3* connection, const Clock& clock);

}  // namespace database_detail
