/*
 * Helpers that act on the browser's tabs as a person would, each through a DevTools connection or
 * HTTP endpoint of the test's own. with_tab finds a target by id in any context, attaches, runs a
 * callback and closes the connection. Navigation, evaluation and TabUser's actions all go through
 * it. TabUser's thread polls the target list and acts on each tab that newly shows the awaited
 * address, counting its actions in an atomic.
 */
#include "tab_hand.h"

#include <algorithm>
#include <functional>
#include <set>

namespace testing_support {

namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(20);
constexpr int kNavigationTimeoutMs = 30000;
constexpr auto kLoadTimeout = std::chrono::seconds(10);

// Runs `use` on that tab through a connection of its own, which is closed afterwards.
cdp::Result<void> with_tab(const Chromium& browser, const std::string& target_id,
                           const std::function<cdp::Result<void>(cdp::Tab&)>& use) {
  auto connected = cdp::connect(browser.endpoint());
  if (!connected) return std::unexpected(connected.error());
  auto contexts = connected->contexts();
  if (!contexts) return std::unexpected(contexts.error());
  // Contexts are searched in order and the first whose tabs hold the id is used; a tab found in
  // none of them gives an error naming the id.
  for (const cdp::Context& context : *contexts) {
    auto tabs = connected->tabs(context);
    if (!tabs) return std::unexpected(tabs.error());
    const auto found =
        std::find_if(tabs->begin(), tabs->end(), [&](const cdp::TabInfo& tab) { return tab.target_id == target_id; });
    if (found == tabs->end()) continue;
    auto tab = connected->attach(*found);
    auto used = tab ? use(*tab) : cdp::Result<void>(std::unexpected(tab.error()));
    // The connection is closed before the result returns, whether or not attach or the callback
    // succeeded.
    connected->close();
    return used;
  }
  connected->close();
  return std::unexpected("no tab " + target_id);
}

}  // namespace

std::optional<std::string> wait_for_tab_at(const Chromium& browser, const std::string& address,
                                           std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // A zero or negative time-out never polls and gives no id at once; the url must equal the
  // address exactly, query and fragment included.
  while (std::chrono::steady_clock::now() < deadline) {
    for (const nlohmann::json& target : browser.list_targets()) {
      if (target.value("type", "") == "page" && target.value("url", "") == address) return target.value("id", "");
    }
    std::this_thread::sleep_for(kPollInterval);
  }
  return std::nullopt;
}

cdp::Result<void> navigate_tab(const Chromium& browser, const std::string& target_id, const std::string& address) {
  return with_tab(browser, target_id, [&](cdp::Tab& tab) { return tab.navigate(address, kNavigationTimeoutMs); });
}

bool close_tab(const Chromium& browser, const std::string& target_id) {
  // http_get_local gives an empty text when nothing answers, so a silent browser counts as not
  // having taken the close.
  return http_get_local(browser.port(), "/json/close/" + target_id) == "Target is closing";
}

TabUser::TabUser(const Chromium& browser, std::string shown, std::string to, int times)
    : shown_(std::move(shown)), to_(std::move(to)) {
  // The thread keeps a reference to browser, which must outlive this TabUser.
  watcher_ = std::thread([this, &browser, times] { watch(browser, times); });
}

TabUser::~TabUser() {
  // The watcher sees the flag only between polls, so the join can wait out an action in progress
  // and its time-outs.
  done_ = true;
  watcher_.join();
}

void TabUser::watch(const Chromium& browser, int times) {
  // Tabs that showed the address at the last look: only a tab that comes to show it again counts anew.
  std::set<std::string> showing;
  while (!done_ && acted_ < times) {
    std::set<std::string> now;
    for (const auto& target : browser.list_targets()) {
      if (target.value("type", "") != "page" || target.value("url", "") != shown_) continue;
      const std::string id = target.value("id", "");
      now.insert(id);
      // A tab still showing the address since the last poll is skipped. At most one tab is acted
      // on per poll, and the break keeps later tabs out of now, so they still count as new next
      // time.
      if (showing.contains(id)) continue;
      act(browser, id);
      ++acted_;
      break;
    }
    showing = std::move(now);
    std::this_thread::sleep_for(kPollInterval);
  }
}

void TabUser::act(const Chromium& browser, const std::string& target_id) {
  (void)with_tab(browser, target_id, [&](cdp::Tab& tab) -> cdp::Result<void> {
    // A person acts on a page that has come up; a tab closed in the middle of a navigation may not close.
    const auto deadline = std::chrono::steady_clock::now() + kLoadTimeout;
    // An evaluation error counts as not loaded; after 10 s it acts anyway.
    while (tab.evaluate("document.readyState").value_or("") != "complete" &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(kPollInterval);
    if (to_.empty()) {
      close_tab(browser, target_id);
      return {};
    }
    // Like a click on a link: the page goes and the next one loads.
    return tab.navigate(to_, kNavigationTimeoutMs);
  });
}

}  // namespace testing_support

#include "cdp/connection.h"

namespace testing_support {

namespace {

constexpr int kCommandTimeoutMs = 10000;

}  // namespace

cdp::Result<nlohmann::json> evaluate_in_tab(const Chromium& browser, const std::string& target_id,
                                            const std::string& script) {
  nlohmann::json value;
  // The value leaves through the captured variable, since with_tab itself carries only success or
  // an error.
  auto evaluated = with_tab(browser, target_id, [&](cdp::Tab& tab) -> cdp::Result<void> {
    auto result = tab.evaluate(script);
    if (!result) return std::unexpected(result.error());
    value = std::move(*result);
    return {};
  });
  if (!evaluated) return std::unexpected(evaluated.error());
  return value;
}

bool crash_tab(const Chromium& browser, const std::string& target_id) {
  auto connection = cdp::Connection::open(browser.endpoint(), cdp::deadline_after(kCommandTimeoutMs));
  if (!connection) return false;
  // flatten makes the reply carry a session id under which later commands and events for that
  // target travel on this one connection.
  auto attached = (*connection)
                      ->call("Target.attachToTarget", {{"targetId", target_id}, {"flatten", true}}, "",
                             cdp::deadline_after(kCommandTimeoutMs));
  if (!attached) return false;
  const std::string session_id = attached->value("sessionId", "");
  // The renderer dies before it could answer.
  (void)(*connection)->call("Page.crash", nlohmann::json::object(), session_id, cdp::deadline_after(1000));
  // Success is seen only as the target-crashed event for this session, not as an answer to
  // Page.crash.
  auto crashed = (*connection)
                     ->wait_for_event(
                         [&](const cdp::Event& event) {
                           return event.session_id == session_id && event.method == "Inspector.targetCrashed";
                         },
                         cdp::deadline_after(kCommandTimeoutMs));
  (*connection)->close();
  return crashed.has_value();
}

bool close_browser(const Chromium& browser) {
  auto connection = cdp::Connection::open(browser.endpoint(), cdp::deadline_after(kCommandTimeoutMs));
  if (!connection) return false;
  auto closed =
      (*connection)->call("Browser.close", nlohmann::json::object(), "", cdp::deadline_after(kCommandTimeoutMs));
  // A browser that ends before it answers has taken it all the same.
  return closed.has_value() || (*connection)->is_closed();
}

}  // namespace testing_support
