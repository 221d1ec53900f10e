#include "tab_user.h"

#include <chrono>
#include <set>

#include "cdp/cdp.h"

namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(20);
constexpr int kNavigationTimeoutMs = 30000;
constexpr auto kLoadTimeout = std::chrono::seconds(10);

}  // namespace

TabUser::TabUser(const testing_support::Chromium& browser, std::string shown, std::string to, int times)
    : shown_(std::move(shown)), to_(std::move(to)) {
  watcher_ = std::thread([this, &browser, times] { watch(browser, times); });
}

TabUser::~TabUser() {
  done_ = true;
  watcher_.join();
}

void TabUser::watch(const testing_support::Chromium& browser, int times) {
  // Tabs that showed the address at the last look: only a tab that comes to show it again counts anew.
  std::set<std::string> showing;
  while (!done_ && acted_ < times) {
    std::set<std::string> now;
    for (const auto& target : browser.list_targets()) {
      if (target.value("type", "") != "page" || target.value("url", "") != shown_) continue;
      const std::string id = target.value("id", "");
      now.insert(id);
      if (showing.contains(id)) continue;
      act(browser, id);
      ++acted_;
      break;
    }
    showing = std::move(now);
    std::this_thread::sleep_for(kPollInterval);
  }
}

void TabUser::act(const testing_support::Chromium& browser, const std::string& target_id) {
  auto connection = cdp::connect(browser.endpoint());
  if (!connection) return;
  if (auto tab = connection->attach({target_id, shown_})) {
    // A person acts on a page that has come up; a tab closed in the middle of a navigation may not close.
    const auto deadline = std::chrono::steady_clock::now() + kLoadTimeout;
    while (tab->evaluate("document.readyState").value_or("") != "complete" &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(kPollInterval);
    if (to_.empty()) {
      testing_support::http_get_local(browser.port(), "/json/close/" + target_id);
    } else {
      // Like a click on a link: the page goes and the next one loads.
      (void)tab->navigate(to_, kNavigationTimeoutMs);
    }
  }
  connection->close();
}
