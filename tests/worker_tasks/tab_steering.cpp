/*
 * Acts on the browser the worker uses, from the test's side. It finds a page target by its exact
 * URL in the browser's target list, navigates that tab over a DevTools connection of its own, and
 * closes a tab through the browser's HTTP /json/close endpoint. The target id that wait_for_tab_at
 * returns is what the other two functions take.
 */
#include "tab_steering.h"

#include <algorithm>
#include <thread>

namespace tab_steering {

// Checks every 20 ms and compares the URL as an exact string, so an address that differs only by a
// trailing slash or a query does not match. A matching target with no id gives an empty string
// rather than nullopt.
std::optional<std::string> wait_for_tab_at(const testing_support::Chromium& browser, const std::string& address,
                                           std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    for (const nlohmann::json& target : browser.list_targets()) {
      if (target.value("type", "") == "page" && target.value("url", "") == address) return target.value("id", "");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::nullopt;
}

cdp::Result<void> navigate_tab(const testing_support::Chromium& browser, const std::string& target_id,
                               const std::string& address) {
  auto connected = cdp::connect(browser.endpoint());
  if (!connected) return std::unexpected(connected.error());
  auto contexts = connected->contexts();
  if (!contexts) return std::unexpected(contexts.error());
  // Searches each browser context's tab list for the target id and attaches to the first tab that
  // has it.
  for (const cdp::Context& context : *contexts) {
    auto tabs = connected->tabs(context);
    if (!tabs) return std::unexpected(tabs.error());
    const auto found =
        std::find_if(tabs->begin(), tabs->end(), [&](const cdp::TabInfo& tab) { return tab.target_id == target_id; });
    if (found == tabs->end()) continue;
    auto tab = connected->attach(*found);
    if (!tab) return std::unexpected(tab.error());
    // The result of navigate is returned unchanged once this connection has been closed.
    auto navigated = tab->navigate(address, 30000);
    connected->close();
    return navigated;
  }
  connected->close();
  // No context held a tab with that id.
  return std::unexpected("no tab " + target_id);
}

bool close_tab(const testing_support::Chromium& browser, const std::string& target_id) {
  // The DevTools HTTP endpoint answers "Target is closing" when it accepts the request; any other
  // body gives false.
  return testing_support::http_get_local(browser.port(), "/json/close/" + target_id) == "Target is closing";
}

}  // namespace tab_steering
