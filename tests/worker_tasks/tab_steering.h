#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "cdp/cdp.h"
#include "chromium_fixture.h"

// A person's hand in the worker's tab, through DevTools connections and endpoints of the test's own.
namespace tab_steering {

// Polls the browser's page targets until one shows exactly `address`: its target id, or none after the time-out.
std::optional<std::string> wait_for_tab_at(const testing_support::Chromium& browser, const std::string& address,
                                           std::chrono::milliseconds timeout = std::chrono::seconds(60));

// Takes that tab to `address`, as a click on a link there would.
cdp::Result<void> navigate_tab(const testing_support::Chromium& browser, const std::string& target_id,
                               const std::string& address);

// Closes that tab, as a person closing it does; false when the browser did not take it.
bool close_tab(const testing_support::Chromium& browser, const std::string& target_id);

}  // namespace tab_steering
