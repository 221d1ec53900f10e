#pragma once

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "cdp/cdp.h"
#include "chromium_fixture.h"

// A person's hand in the worker's tab, through DevTools connections and endpoints of the test's own.
namespace testing_support {

// Polls the browser's page targets until one shows exactly `address`: its target id, or none after the time-out.
std::optional<std::string> wait_for_tab_at(const Chromium& browser, const std::string& address,
                                           std::chrono::milliseconds timeout = std::chrono::seconds(60));

// Takes that tab to `address`, as a click on a link there would.
cdp::Result<void> navigate_tab(const Chromium& browser, const std::string& target_id, const std::string& address);

// Closes that tab, as a person closing it does; false when the browser did not take it.
bool close_tab(const Chromium& browser, const std::string& target_id);

// Someone using the worker's tab while a run goes on: each time a tab comes to show the awaited address, once
// its page has loaded, it takes that tab to another address or closes it. It acts only on the worker's own page,
// so no sleep times it.
class TabUser {
 public:
  // Up to `times` times: whenever a tab comes to show `shown`, it is taken to `to` (empty: closed instead).
  TabUser(const Chromium& browser, std::string shown, std::string to, int times = 1);
  ~TabUser();
  TabUser(const TabUser&) = delete;
  TabUser& operator=(const TabUser&) = delete;

  // How often it has acted so far.
  int acted() const { return acted_; }

 private:
  void watch(const Chromium& browser, int times);
  void act(const Chromium& browser, const std::string& target_id);

  std::string shown_;
  std::string to_;
  std::atomic<int> acted_ = 0;
  std::atomic<bool> done_ = false;
  std::thread watcher_;
};

}  // namespace testing_support

namespace testing_support {

// Runs a script in that tab's page through a connection of the test's own: its value.
cdp::Result<nlohmann::json> evaluate_in_tab(const Chromium& browser, const std::string& target_id,
                                            const std::string& script);

// Crashes that tab's page, as a renderer that dies does (Page.crash); false when the browser did not tell the crash.
bool crash_tab(const Chromium& browser, const std::string& target_id);

// Closes the whole browser as a person quitting it does (Browser.close); false when it did not take the command.
bool close_browser(const Chromium& browser);

}  // namespace testing_support
