#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "cdp/cdp.h"
#include "profile_reader.h"
#include "report.h"

namespace checker {

using profile_reader::Instant;
using profile_reader::is_inactive;
using profile_reader::NotRead;
using profile_reader::parse_datetime;

// Opens the handle's profile in the working tab and reads what decides its activity. A profile that could not
// be read comes back as NotRead, with nothing of it to store.
std::expected<report::CheckResult, NotRead> check_user_activity(cdp::Tab& tab, const std::string& handle,
                                                                std::int64_t months, const std::string& language);

// The limited-account notice in one of the language's texts; any error reads as not limited.
bool check_suspended_account(const cdp::Tab& tab, const std::string& language);

}  // namespace checker
