/*
 * Tests the browser_session layer in two parts. The first part covers the address helpers: they
 * decide whether an address is a tab of the site on the x.com or twitter.com hosts, whether it
 * shows a given profile view, and how a typed username is trimmed and checked. The second part
 * runs attach, claim, run_attached and detach against real Chromium instances that the
 * chromium_fixture FakeSite serves. Attach picks the first site tab of the browser's first
 * context, or opens a blank one. A session holds a per-browser run lock until it is detached, and
 * failures come back as an AttachFailure kind with a text.
 */
#include "browser_session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <thread>

#include "cdp/connection.h"
#include "chromium_fixture.h"

namespace {

using testing_support::Chromium;
using testing_support::ChromiumOptions;
using testing_support::FakeSite;

TEST(SiteAddress, TabsShowingTheSiteAreRecognisedByTheirHost) {
  struct Case {
    const char* address;
    std::optional<std::string_view> path;  // none: not a tab of the site
  };
  const Case cases[] = {
      {"https://x.com/alice", "/alice"},
      {"https://twitter.com/alice/following", "/alice/following"},
      {"http://x.com/home?lang=en#top", "/home?lang=en#top"},
      {"https://mobile.x.com/alice", "/alice"},
      {"https://mobile.twitter.com", ""},
      {"https://X.COM/alice", "/alice"},
      {"HTTPS://x.com/", "/"},
      {"https://x.com:443/alice", "/alice"},
      {"https://me@x.com/alice", "/alice"},
      {"https://x.com?s=1", "?s=1"},
      // addresses that merely contain a host name
      {"https://www.netflix.com/browse", std::nullopt},
      {"https://www.dropbox.com/home", std::nullopt},
      {"https://www.google.com/search?q=x.com", std::nullopt},
      {"https://www.google.com/x.com/alice", std::nullopt},
      {"https://x.com.example.org/alice", std::nullopt},
      {"https://x.com@evil.example/alice", std::nullopt},
      {"https://notx.com/alice", std::nullopt},
      {"https://.x.com/alice", std::nullopt},
      {"https://x.co/alice", std::nullopt},
      {"ftp://x.com/alice", std::nullopt},
      {"x.com/alice", std::nullopt},
      {"view-source:https://x.com/alice", std::nullopt},
      {"about:blank", std::nullopt},
      {"", std::nullopt},
  };
  // SCOPED_TRACE labels a failure with its address, since every case runs inside this one test.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(browser_session::site_path(c.address), c.path);
    EXPECT_EQ(browser_session::shows_site(c.address), c.path.has_value());
  }
}

// The handle matches without regard to case, a percent escape such as %5F counts as its character,
// and a trailing slash, query or fragment is ignored. The view must match too, also without regard
// to case, so a /with_replies address does not show the plain profile and the plain profile does
// not show /with_replies. A longer handle such as active_021 is a different profile.
TEST(SiteAddress, AProfileViewIsKnownByItsPathOnEitherHost) {
  struct Case {
    const char* address;
    const char* view;
    bool shown;
  };
  const Case cases[] = {
      {"https://x.com/active_02", "", true},
      {"https://twitter.com/Active_02", "", true},
      {"https://mobile.x.com/ACTIVE_02/", "", true},
      {"https://x.com/active_02?lang=en#top", "", true},
      {"https://x.com/active%5F02", "", true},
      {"https://x.com/active_02/with_replies", "/with_replies", true},
      {"https://X.com/active_02/With_Replies/", "/with_replies", true},
      {"https://x.com/active_02/with_replies", "", false},
      {"https://x.com/active_02", "/with_replies", false},
      {"https://x.com/active_021", "", false},
      {"https://x.com/reposter_old", "", false},
      {"https://x.com/home", "", false},
      {"https://x.com/", "", false},
      {"https://x.com/search?q=/active_02", "", false},
      {"https://www.google.com/active_02", "", false},
      {"chrome-error://chromewebdata/", "", false},
      {"about:blank", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.address) + " " + c.view);
    EXPECT_EQ(browser_session::shows_profile(c.address, "active_02", c.view), c.shown);
  }
}

// given_handle strips surrounding whitespace and one leading @, then accepts 1 to 15 letters,
// digits or underscores. The refused cases are 16 characters, a second @, a bare @ or blanks, an
// inner space, a slash, a query mark, a dot and a non-ASCII letter; every refusal gets the one
// message checked below.
TEST(SiteAddress, GivenHandleIsTrimmedAndChecked) {
  struct Case {
    const char* typed;
    std::optional<std::string> handle;  // none: refused
  };
  const Case cases[] = {
      {"alice", "alice"},
      {"  alice\t", "alice"},
      {"@alice", "alice"},
      {" @Alice_99 ", "Alice_99"},
      {"abcdefghijklmno", "abcdefghijklmno"},
      {"abcdefghijklmnop", std::nullopt},
      {"@@alice", std::nullopt},
      {"@", std::nullopt},
      {"   ", std::nullopt},
      {"al ice", std::nullopt},
      {"alice/following", std::nullopt},
      {"alice?lang=en", std::nullopt},
      {"al.ice", std::nullopt},
      {"\u00e9mile", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    const auto handle = browser_session::given_handle(c.typed);
    if (c.handle) {
      ASSERT_TRUE(handle) << handle.error();
      EXPECT_EQ(*handle, *c.handle);
    } else {
      // The refusal quotes c.typed exactly as given, not in its trimmed form.
      ASSERT_FALSE(handle) << *handle;
      EXPECT_EQ(handle.error(), "Invalid username \"" + std::string(c.typed) +
                                    "\": an X username is 1 to 15 letters, digits or underscores");
    }
  }
}

// Both addresses are built on x.com, even though twitter.com tabs are also recognised as the site.
TEST(SiteAddress, ProfileAndFollowingAddressesUseTheCurrentHost) {
  EXPECT_EQ(browser_session::profile_address("alice"), "https://x.com/alice");
  EXPECT_EQ(browser_session::following_address("alice"), "https://x.com/alice/following");
}

// first_site_tab returns an index into the list: here 1, the twitter.com tab, because it comes
// ahead of the x.com one. It returns none when no tab qualifies.
TEST(SiteAddress, FirstQualifyingTabWins) {
  const std::vector<cdp::TabInfo> tabs = {
      {"a", "about:blank"}, {"b", "https://twitter.com/bob"}, {"c", "https://x.com/carol"}};
  EXPECT_EQ(browser_session::first_site_tab(tabs), 1u);
  EXPECT_EQ(browser_session::first_site_tab({{"a", "about:blank"}}), std::nullopt);
}

// Collects the addresses of page targets only and sorts them, so the snapshots taken before and
// after attach compare without regard to target order.
std::vector<std::string> page_urls(const Chromium& chromium) {
  std::vector<std::string> urls;
  for (const auto& target : chromium.list_targets()) {
    if (target.value("type", "") == "page") urls.push_back(target.value("url", ""));
  }
  std::sort(urls.begin(), urls.end());
  return urls;
}

// Attaching to a browser that shows the given tabs: which one becomes the working tab.
TEST(Attach, ChoosesTheTabThatShowsTheSiteOrOpensOne) {
  // local reaches the fake server by IP, so its addresses mention x.com only inside the path or
  // query and must not count as site tabs.
  FakeSite site;
  const std::string local = "https://127.0.0.1:" + std::to_string(site.port());
  struct Case {
    std::string name;
    std::vector<std::string> start_urls;
    std::string expected_url;  // the working tab's address when chosen
  };
  const Case cases[] = {
      {"a tab on the site", {"about:blank", "https://x.com/alice"}, "https://x.com/alice"},
      {"the former host name", {"about:blank", "https://twitter.com/bob"}, "https://twitter.com/bob"},
      {"an address that only mentions the host", {local + "/search?q=x.com"}, "about:blank"},
      {"no tab of the site", {"about:blank", local + "/search?q=X.COM"}, "about:blank"},
  };
  // Each case launches its own browser with its start tabs, so a tab opened by one case cannot
  // affect the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Chromium chromium(site, {c.start_urls});
    const auto before = page_urls(chromium);

    auto session = browser_session::attach(chromium.endpoint());
    ASSERT_TRUE(session) << session.error().text;
    EXPECT_EQ(session->working_tab_url, c.expected_url);
    auto url = session->working_tab.url();
    ASSERT_TRUE(url) << url.error();
    EXPECT_EQ(*url, c.expected_url);
    // When no start tab qualifies, attach opens a new blank tab. The last case already starts with
    // a blank tab, so the check below counts blank tabs rather than relying on the address alone.
    const bool opened_a_tab = c.expected_url == "about:blank";
    browser_session::detach(*session);

    // Detaching closes nothing; a tab the run opened stays open.
    auto after = page_urls(chromium);
    // Opening a tab must add exactly one page, and that page must be blank; otherwise the set of
    // pages is unchanged.
    if (opened_a_tab) {
      ASSERT_EQ(after.size(), before.size() + 1);
      EXPECT_EQ(std::count(after.begin(), after.end(), "about:blank"),
                std::count(before.begin(), before.end(), "about:blank") + 1);
    } else {
      EXPECT_EQ(after, before);
    }
  }
}

// With two x.com tabs, the working tab is the first in the order browser.tabs reports for the
// session's context, compared by target id and address.
TEST(Attach, OfTwoQualifyingTabsTakesTheFirstInTheClientsOrder) {
  FakeSite site;
  Chromium chromium(site, {{"https://x.com/alice", "https://x.com/bob"}});
  auto session = browser_session::attach(chromium.endpoint());
  ASSERT_TRUE(session) << session.error().text;
  auto tabs = session->browser.tabs(session->context);
  ASSERT_TRUE(tabs) << tabs.error();
  ASSERT_EQ(tabs->size(), 2u);
  EXPECT_EQ(session->working_tab.target_id(), tabs->front().target_id);
  EXPECT_EQ(session->working_tab_url, tabs->front().url);
}

// A site tab in a context of its own is not the first context's: the run opens one.
TEST(Attach, DefaultContextComesFirstAndOnlyItsTabsCount) {
  FakeSite site;
  Chromium chromium(site);
  // A separate raw connection creates a second browser context and opens a site tab there, so the
  // only qualifying tab lies outside the default context.
  auto creator = cdp::Connection::open(chromium.endpoint(), cdp::deadline_after(10000));
  ASSERT_TRUE(creator) << creator.error();
  auto created =
      (*creator)->call("Target.createBrowserContext", nlohmann::json::object(), "", cdp::deadline_after(10000));
  ASSERT_TRUE(created) << created.error();
  const std::string other_context = created->value("browserContextId", "");
  auto other_tab =
      (*creator)->call("Target.createTarget", {{"url", "https://x.com/alice"}, {"browserContextId", other_context}}, "",
                       cdp::deadline_after(10000));
  ASSERT_TRUE(other_tab) << other_tab.error();

  auto browser = cdp::connect(chromium.endpoint());
  ASSERT_TRUE(browser) << browser.error();
  // contexts() lists the default context first; its only page is the blank start tab.
  auto contexts = browser->contexts();
  ASSERT_TRUE(contexts) << contexts.error();
  ASSERT_EQ(contexts->size(), 2u);
  EXPECT_NE(contexts->front().id, other_context);
  EXPECT_EQ(contexts->back().id, other_context);
  auto tabs = browser->tabs(contexts->front());
  ASSERT_TRUE(tabs) << tabs.error();
  ASSERT_EQ(tabs->size(), 1u);
  EXPECT_EQ(tabs->front().url, "about:blank");

  // attach works in the first context, finds no site tab there and opens a blank one rather than
  // taking the other context's tab.
  auto session = browser_session::attach(chromium.endpoint());
  ASSERT_TRUE(session) << session.error().text;
  EXPECT_EQ(session->context.id, contexts->front().id);
  EXPECT_EQ(session->working_tab_url, "about:blank");
  EXPECT_NE(session->working_tab.target_id(), other_tab->value("targetId", ""));
}

// A session is the run's hold on its browser: no other attach reaches that browser, by any of its addresses, until
// the session is gone; another browser is free meanwhile.
TEST(Attach, HoldsTheBrowsersRunLockUntilTheSessionGoes) {
  FakeSite site;
  Chromium chromium(site);
  Chromium other(site);
  // This is the same browser reached through localhost instead of the fixture's address; the lock
  // must refuse it as well.
  const std::string localhost = "http://localhost:" + std::to_string(chromium.port());
  {
    auto session = browser_session::attach(chromium.endpoint());
    ASSERT_TRUE(session) << session.error().text;
    // Both addresses are refused, and the refusal text quotes whichever address was used.
    for (const std::string& endpoint : {chromium.endpoint(), localhost}) {
      SCOPED_TRACE(endpoint);
      const auto second = browser_session::attach(endpoint);
      ASSERT_FALSE(second);
      EXPECT_EQ(second.error().kind, browser_session::AttachFailure::error);
      EXPECT_EQ(second.error().text,
                "Another task is using the browser at " + endpoint + ": wait for it to end, or stop it, first");
    }
    // A second browser has a lock of its own, so it attaches while the first is held; the session
    // it returns is dropped at once.
    EXPECT_TRUE(browser_session::attach(other.endpoint()));
    browser_session::detach(*session);
  }
  // Once the session has been detached and destroyed at the end of the scope, the lock is free
  // again under either address.
  EXPECT_TRUE(browser_session::attach(localhost));
}

// Only another run's hold refuses a run before it begins; a browser that cannot be identified is left to the attach,
// which then fails with the connection's own text, and a claim taken is what the attach works under.
TEST(Claim, RefusesOnlyAnotherRunsHold) {
  FakeSite site;
  Chromium chromium(site);
  // A port with nothing listening, so the browser behind it cannot be identified.
  const std::string nothing_there = "http://127.0.0.1:" + std::to_string(testing_support::unused_local_port());
  enum class Outcome { claimed, refused, left_to_attach };
  struct Case {
    const char* name;
    std::string endpoint;
    bool held_by_another;
    Outcome outcome;
    std::string text_part;  // of the refusal, or of the attach's failure
  };
  const Case cases[] = {
      {"a free browser", chromium.endpoint(), false, Outcome::claimed, ""},
      {"a browser another run holds", chromium.endpoint(), true, Outcome::refused,
       "Another task is using the browser at " + chromium.endpoint() + ": wait for it to end, or stop it, first"},
      {"nothing answers", nothing_there, false, Outcome::left_to_attach, "Connection refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // When the case says so, this holds another run's claim; the optional releases it at the end
    // of the iteration.
    std::optional<run_lock::Claim> other;
    if (c.held_by_another) {
      auto held = run_lock::claim(c.endpoint);
      ASSERT_TRUE(held) << held.error().text;
      other.emplace(std::move(*held));
    }
    // claim returns an error only when another run holds the browser. Otherwise it returns an
    // optional that is empty when the browser could not be identified, which leaves attach to
    // report why.
    auto claimed = browser_session::claim(c.endpoint);
    if (c.outcome == Outcome::refused) {
      ASSERT_FALSE(claimed);
      EXPECT_EQ(claimed.error(), c.text_part);
      continue;
    }
    ASSERT_TRUE(claimed) << claimed.error();
    EXPECT_EQ(claimed->has_value(), c.outcome == Outcome::claimed);
    // The session works under the claim it is given, so while the session lives a further claim is
    // refused.
    auto session = browser_session::attach(std::move(*claimed));
    if (c.outcome == Outcome::claimed) {
      ASSERT_TRUE(session) << session.error().text;
      EXPECT_FALSE(browser_session::claim(c.endpoint)) << "the session's lock was not held";
      browser_session::detach(*session);
      continue;
    }
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().kind, browser_session::AttachFailure::error);
    EXPECT_NE(session.error().text.find(c.text_part), std::string::npos) << session.error().text;
  }
}

// ContextlessBrowser answers as a DevTools endpoint but lists no browser context, and attach
// reports this as the no_context kind rather than as error.
TEST(Attach, TellsABrowserWithoutContextApartFromAFailure) {
  testing_support::ContextlessBrowser browser;
  auto session = browser_session::attach(browser.endpoint());
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().kind, browser_session::AttachFailure::no_context);
  EXPECT_EQ(session.error().text, "No browser context found");
}

TEST(Attach, FailsWithATextWhenNoBrowserAnswers) {
  // The temporary directory gives the Python server something to serve, so it answers as an
  // ordinary web server.
  testing_support::TempDir dir;
  const int closed_port = testing_support::unused_local_port();
  // A web server that is not a DevTools endpoint.
  const int web_port = testing_support::unused_local_port();
  testing_support::BackgroundProcess web_server({"python3", "-m", "http.server", "--bind", "127.0.0.1", "--directory",
                                                 dir.path().string(), std::to_string(web_port)});
  // Polls up to 200 times at 50 ms, about ten seconds, until the server answers with a non-empty
  // body.
  for (int i = 0; i < 200 && testing_support::http_get_local(web_port, "/").empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_FALSE(testing_support::http_get_local(web_port, "/").empty()) << "the web server did not start";

  struct Case {
    std::string name;
    std::string endpoint;
    std::string error_part;
  };
  // Malformed addresses are refused with the invalid-endpoint text, while a closed port keeps the
  // system's connection error.
  const Case cases[] = {
      {"closed port", "http://127.0.0.1:" + std::to_string(closed_port), "Connection refused"},
      {"not a debugging endpoint", "http://127.0.0.1:" + std::to_string(web_port), "is not a DevTools endpoint"},
      {"no scheme", "127.0.0.1:9222", "invalid browser endpoint"},
      {"no port", "http://", "invalid browser endpoint"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto session = browser_session::attach(c.endpoint);
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().kind, browser_session::AttachFailure::error);
    EXPECT_NE(session.error().text.find(c.error_part), std::string::npos) << session.error().text;
  }
}

// The work's own error is the run's failure text unless the tab or the browser went away under it.
TEST(Attach, AWorkErrorKeepsItsTextWhileTheTabIsThere) {
  FakeSite site;
  Chromium chromium(site);
  struct Case {
    const char* name;
    std::function<void(browser_session::Session&)> before_the_error;
    std::string failure;
  };
  const Case cases[] = {
      {"tab and browser there", [](browser_session::Session&) {}, "database is locked"},
      {"tab closed",
       [&](browser_session::Session& session) {
         // The tab is closed through the DevTools HTTP list, and then an evaluate lets the session
         // notice it is gone before the work returns its error.
         testing_support::http_get_local(chromium.port(), "/json/close/" + session.working_tab.target_id());
         (void)session.working_tab.evaluate("1");
       },
       std::string(browser_session::kTabClosed)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto claim = run_lock::claim(chromium.endpoint());
    ASSERT_TRUE(claim) << claim.error().text;
    // run_attached runs the work on an attached session. The work's error text is kept only while
    // the tab is still there; after the close it becomes kTabClosed.
    auto outcome = browser_session::run_attached(std::move(*claim), [&](browser_session::Session& session) {
      c.before_the_error(session);
      return std::expected<void, std::string>(std::unexpected("database is locked"));
    });
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().kind, browser_session::AttachFailure::error);
    EXPECT_EQ(outcome.error().text, c.failure);
  }
}

// A browser that takes the connection and then hangs is not mistaken for another kind of server.
TEST(Attach, AnEndpointThatNeverAnswersFailsAtTheBound) {
  // SilentListener accepts the connection but never replies. The 500 ms deadline must end the open
  // with a time-out text rather than a claim that the server is not a DevTools endpoint.
  testing_support::SilentListener hung;
  auto opened = cdp::Connection::open("http://127.0.0.1:" + std::to_string(hung.port()), cdp::deadline_after(500));
  ASSERT_FALSE(opened);
  EXPECT_NE(opened.error().find("did not answer in time"), std::string::npos) << opened.error();
}

}  // namespace
