// The run lock in-process: one holder per browser, whatever the environment and however its address is written,
// and a task that then reaches that browser alone. Headless Chromium for the browsers.
#include "run_lock.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "cdp/cdp.h"
#include "chromium_fixture.h"
#include "temp_dir.h"

namespace {

using testing_support::TempDir;

std::string busy(const std::string& endpoint) {
  return "Another task is using the browser at " + endpoint + ": wait for it to end, or stop it, first";
}

// Sets a variable for the scope, or removes it with std::nullopt; the old value comes back after.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    value ? ::setenv(name, value->c_str(), 1) : ::unsetenv(name);
  }
  ~ScopedVariable() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(RunLock, OneHolderPerBrowserIdWhateverTheEnvironmentUntilItGoes) {
  const std::string id = "run-lock-test-" + std::to_string(::getpid());
  auto first = run_lock::take(id, "http://127.0.0.1:9222");
  ASSERT_TRUE(first) << first.error();

  TempDir elsewhere;
  struct Case {
    const char* name;
    const char* variable;
    std::optional<std::string> value;
  };
  const Case cases[] = {
      {"no XDG_RUNTIME_DIR", "XDG_RUNTIME_DIR", std::nullopt},
      {"another XDG_RUNTIME_DIR", "XDG_RUNTIME_DIR", elsewhere.path().string()},
      {"another TMPDIR", "TMPDIR", elsewhere.path().string()},
      {"another HOME", "HOME", elsewhere.path().string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ScopedVariable changed(c.variable, c.value);
    const auto second = run_lock::take(id, "http://localhost:9222/");
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), busy("http://localhost:9222/"));
  }
  EXPECT_TRUE(run_lock::take(id + "-another", "http://127.0.0.1:9222"));

  { const run_lock::RunLock released = std::move(*first); }
  EXPECT_TRUE(run_lock::take(id, "http://127.0.0.1:9222"));
}

// The browser's id as it reports it on its own port.
std::string browser_id(const testing_support::Chromium& browser) {
  const auto version = nlohmann::json::parse(testing_support::http_get_local(browser.port(), "/json/version"));
  const std::string url = version.value("webSocketDebuggerUrl", "");
  return url.substr(url.rfind('/') + 1);
}

TEST(RunLock, EverySpellingOfOneBrowserFindsItsLockAndNoOtherBrowsers) {
  const testing_support::FakeSite site;
  const testing_support::Chromium browser(site);
  const testing_support::Chromium other(site);
  const std::string port = std::to_string(browser.port());
  const std::string debugger_url = "ws://127.0.0.1:" + port + "/devtools/browser/" + browser_id(browser);

  auto first = run_lock::claim(browser.endpoint());
  ASSERT_TRUE(first) << first.error().text;

  struct Case {
    std::string endpoint;
    bool busy;
  };
  const Case cases[] = {
      {browser.endpoint(), true},
      {browser.endpoint() + "/", true},
      {"http://localhost:" + port, true},
      {"http://LocalHost:" + port + "//", true},
      {debugger_url, true},
      {debugger_url + "/", true},
      {debugger_url + "?again", true},
      {"ws://localhost:" + port + "/devtools/browser/" + browser_id(browser), true},
      {"ws://127.0.0.1:" + port, true},
      {"ws://127.0.0.1:" + port + "/", true},
      {other.endpoint(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint);
    const auto second = run_lock::claim(c.endpoint);
    EXPECT_EQ(!second, c.busy);
    if (!second) {
      EXPECT_TRUE(second.error().refused);
      EXPECT_EQ(second.error().text, busy(c.endpoint));
    }
  }
}

// However the browser's address is written, a connection reaches that browser.
TEST(RunLock, EveryAddressOfABrowserConnectsToIt) {
  const testing_support::FakeSite site;
  const testing_support::Chromium browser(site);
  const std::string where = "127.0.0.1:" + std::to_string(browser.port());
  const std::string debugger_url = "ws://" + where + "/devtools/browser/" + browser_id(browser);
  for (const std::string& endpoint : {debugger_url, debugger_url + "/", debugger_url + "?again", "ws://" + where,
                                      "ws://" + where + "/", "http://" + where + "/"}) {
    SCOPED_TRACE(endpoint);
    auto connected = cdp::connect(endpoint);
    ASSERT_TRUE(connected) << connected.error();
    EXPECT_TRUE(connected->contexts());
    connected->close();
  }
}

// An address is of the browser that answers on its host and port, or of none: its text names no lock.
TEST(RunLock, AnAddressNamingNoBrowserThereClaimsNothing) {
  const testing_support::FakeSite site;
  const testing_support::Chromium browser(site);
  const testing_support::Chromium other(site);
  const std::string where = "127.0.0.1:" + std::to_string(browser.port());
  const std::string names_none = " names no browser at http://" + where;

  const std::string cases[] = {
      "ws://" + where + "/devtools/browser/" + browser_id(other),
      "ws://" + where + "/devtools/browser/" + browser_id(other) + "/",
      "ws://" + where + "/devtools/browser/",
      "ws://" + where + "/devtools/page/" + browser_id(browser),
      "ws://" + where + "/json/version",
  };
  for (const auto& endpoint : cases) {
    SCOPED_TRACE(endpoint);
    const auto claimed = run_lock::claim(endpoint);
    ASSERT_FALSE(claimed);
    EXPECT_FALSE(claimed.error().refused);
    EXPECT_EQ(claimed.error().text, endpoint + names_none);
    const auto connected = cdp::connect(endpoint);
    ASSERT_FALSE(connected);
    EXPECT_EQ(connected.error(), endpoint + names_none);
  }
  EXPECT_TRUE(run_lock::claim(browser.endpoint())) << "nothing of the browser was held";
}

// A task connects to the browser whose lock it holds: a browser that took its port since answers it no more.
TEST(RunLock, AClaimedEndpointReachesTheClaimedBrowserAlone) {
  const testing_support::FakeSite site;
  const testing_support::Chromium browser(site);
  const testing_support::Chromium restarted(site);

  const auto claimed = run_lock::claim(browser.endpoint());
  ASSERT_TRUE(claimed) << claimed.error().text;
  auto connected = cdp::connect(claimed->endpoint);
  ASSERT_TRUE(connected) << connected.error();
  connected->close();

  const auto id = cdp::identify(browser.endpoint());
  ASSERT_TRUE(id) << id.error();
  const std::string moved = "ws://127.0.0.1:" + std::to_string(restarted.port()) + "/devtools/browser/" + id->id;
  const auto refused = cdp::connect(moved);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), moved + " names no browser at http://127.0.0.1:" + std::to_string(restarted.port()));
}

// A browser whose id cannot be read cannot be locked, so the claim fails as the connection would: a task never
// goes on to connect unguarded, even to a browser that has come up in between.
TEST(RunLock, AnEndpointWhereNothingAnswersClaimsNothing) {
  const std::string endpoint = "http://127.0.0.1:" + std::to_string(testing_support::unused_local_port());
  const auto claimed = run_lock::claim(endpoint);
  ASSERT_FALSE(claimed);
  const auto connected = cdp::connect(endpoint);
  ASSERT_FALSE(connected);
  EXPECT_FALSE(claimed.error().refused);
  EXPECT_EQ(claimed.error().text, connected.error());
  EXPECT_NE(claimed.error().text.find("Connection refused"), std::string::npos) << claimed.error().text;
}

}  // namespace
