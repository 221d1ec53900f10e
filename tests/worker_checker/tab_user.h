#pragma once

#include <atomic>
#include <string>
#include <thread>

#include "chromium_fixture.h"

// Someone using the worker's tab while a run goes on. Through a DevTools connection of its own it watches the
// browser's tabs, and each time a tab comes to show the awaited address it acts on that tab as a click would:
// it takes it to another address, or closes it. It acts only on the worker's own page, so no sleep times it.
class TabUser {
 public:
  // Up to `times` times: whenever a tab comes to show `shown`, it is taken to `to` (empty: closed instead).
  TabUser(const testing_support::Chromium& browser, std::string shown, std::string to, int times = 1);
  ~TabUser();
  TabUser(const TabUser&) = delete;
  TabUser& operator=(const TabUser&) = delete;

  // How often it has acted so far.
  int acted() const { return acted_; }

 private:
  void watch(const testing_support::Chromium& browser, int times);
  void act(const testing_support::Chromium& browser, const std::string& target_id);

  std::string shown_;
  std::string to_;
  std::atomic<int> acted_ = 0;
  std::atomic<bool> done_ = false;
  std::thread watcher_;
};
