#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "browser_session.h"
#include "cdp/cdp.h"

// Harvests the following list of the signed-in account into the accounts table.
int run_collector(browser_session::Claimed claimed, const std::string& db_path,
                  const std::optional<std::string>& handle);

namespace collector {

// The handle in a site tab's address: its first path segment, without query or fragment; none for other addresses.
std::optional<std::string> handle_from_address(std::string_view address);

// True when the address shows that handle's following list, on either host name, whatever the letter case.
bool shows_following_list(std::string_view address, std::string_view handle);

// An error here skips the cell; none means the cell links to no profile.
cdp::Result<std::optional<std::string>> extract_username_from_cell(const cdp::Element& cell);
std::optional<std::string> extract_avatar_from_cell(const cdp::Element& cell);

// INSERT OR IGNORE on a connection of its own; a failure is logged and the run goes on.
void insert_user_to_db(const std::string& db_path, const std::string& handle,
                       const std::optional<std::string>& display_name, const std::optional<std::string>& avatar_url);

}  // namespace collector
