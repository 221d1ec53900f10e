/*
 * Tests the cdp Tab and element handles against a real Chromium showing FakeSite pages built from
 * profile_scenario. World attaches a session for each test and opens addresses through the working
 * tab; OtherHand opens a second DevTools connection to the same tab so it can move the tab
 * independently of the session. The tests cover queries, evaluation, clicks, waits, navigation,
 * the answer to a watched network request, the addresses a tab went to since a mark, and how calls
 * fail once the tab closes or crashes, the browser is lost, or the session is detached. The
 * records the site keeps of clicks, unfollows and API requests are the proof that the page saw an
 * action.
 */
#include "cdp/cdp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <thread>

#include "browser_session.h"
#include "chromium_fixture.h"
#include "tab_hand.h"

namespace {

using nlohmann::json;
using testing_support::Chromium;
using testing_support::FakeSite;

// The bound for each navigation a test expects to succeed.
constexpr int kNavigationTimeoutMs = 20000;

// The scenario drives FakeSite. Profiles give names, counts, articles and replies; slowbutton
// shows its button only after a delay; the following list of me holds 120 users loaded in batches.
// The pages entries serve literal HTML at their paths, and buttons carrying data-xsite-record are
// recorded by that name when clicked. The cover on /covered goes after 600 ms, the button on
// /moving slides for 600 ms, and #later on /hidden becomes visible after 500 ms.
json profile_scenario() {
  return json::parse(R"({
    "profiles": {
      "alice": {
        "name": "Alice",
        "followers": "1.2K", "following": "1,234",
        "articles": [
          {"time": "2024-01-15T10:30:00.000Z", "pinned": true, "text": "old pinned"},
          {"time": "2024-03-01T00:00:00.000Z", "author": "bob", "reposted_by": "alice"},
          {"text": "no time"}
        ],
        "replies": [{"time": "2024-02-01T00:00:00.000Z"}]
      },
      "slowbutton": {"follow_button_delay_ms": 700},
      "subscriber": {"subscribed": true}
    },
    "following_lists": {"me": {"generate": 120, "batch": 15, "load_delay_ms": 150}},
    "pages": {
      "/clicks": {"html": "<div style='height:3000px'>tall</div><button id='far' data-xsite-record='far'>far below</button>"},
      "/covered": {"html": "<button id='under' data-xsite-record='under' style='position:absolute;top:40px'>under</button><div id='cover' style='position:fixed;inset:0;background:#fff;z-index:5'></div><script>setTimeout(() => document.getElementById('cover').remove(), 600)</script>"},
      "/always-covered": {"html": "<button id='under' data-xsite-record='under'>under</button><div style='position:fixed;inset:0;z-index:5'></div>"},
      "/moving": {"html": "<button id='mover' data-xsite-record='mover' style='position:absolute;left:0;top:50px;transition:left 600ms linear'>mover</button><script>requestAnimationFrame(() => requestAnimationFrame(() => document.getElementById('mover').style.left = '300px'))</script>"},
      "/cut": {"html": "<p id='cut'></p><script>document.getElementById('cut').textContent = 'Bob \\uD83D!';</script>"},
      "/hidden": {"html": "<p id='gone' style='display:none'>never shown</p><p id='later' style='visibility:hidden'>shown later</p><script>setTimeout(() => document.getElementById('later').style.visibility = 'visible', 500)</script>"}
    }
  })");
}

// One browser with its working tab, attached to the fake site.
struct World {
  // Members are initialised in declaration order, so the site and the browser exist before
  // session's initialiser calls attach.
  FakeSite site{profile_scenario()};
  Chromium chromium{site};
  browser_session::Session session = attach();

  // Throws rather than asserting, because it runs inside a member initialiser where a failed
  // attach cannot be reported any other way.
  browser_session::Session attach() {
    auto attached = browser_session::attach(chromium.endpoint());
    if (!attached) throw std::runtime_error(attached.error().text);
    return std::move(*attached);
  }
  cdp::Tab& tab() { return session.working_tab; }
  void open(const std::string& url) {
    auto done = tab().navigate(url, kNavigationTimeoutMs);
    if (!done) throw std::runtime_error(done.error());
  }
};

// Returns a marker string instead of failing, so an EXPECT_EQ on the result shows the step that
// went wrong. A query error and an absent element both give the missing marker.
std::string text_of(const cdp::Tab& tab, const std::string& css) {
  auto element = tab.query_selector(css);
  if (!element || !*element) return "<missing " + css + ">";
  auto text = (*element)->inner_text();
  return text ? *text : "<error " + text.error() + ">";
}

TEST(Page, NavigatesToAProfileAndReadsCountsAttributesAndText) {
  World world;
  world.open("https://x.com/alice");
  auto& tab = world.tab();
  auto url = tab.url();
  ASSERT_TRUE(url) << url.error();
  EXPECT_EQ(*url, "https://x.com/alice");

  EXPECT_EQ(text_of(tab, R"(a[href$="/verified_followers"])"), "1.2K Followers");
  EXPECT_EQ(text_of(tab, R"(a[href$="/following"])"), "1,234 Following");

  auto link = tab.query_selector(R"(a[href$="/with_replies"])");
  ASSERT_TRUE(link && *link);
  auto href = (*link)->get_attribute("href");
  ASSERT_TRUE(href) << href.error();
  EXPECT_EQ(*href, std::optional<std::string>("/alice/with_replies"));
  // get_attribute wraps an optional: an attribute that is not there is a success holding nullopt,
  // not an error.
  auto missing_attribute = (*link)->get_attribute("data-nothing");
  ASSERT_TRUE(missing_attribute) << missing_attribute.error();
  EXPECT_EQ(*missing_attribute, std::nullopt);

  // A selector that matches nothing is likewise a success that holds no element.
  auto none = tab.query_selector("div.no-such-thing");
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(none->has_value());
}

TEST(Page, AllMatchesComeInDocumentOrderAndSearchesStayInsideTheirElement) {
  World world;
  world.open("https://x.com/alice");
  auto articles = world.tab().query_selector_all(R"(article[data-testid="tweet"])");
  ASSERT_TRUE(articles) << articles.error();
  ASSERT_EQ(articles->size(), 3u);

  std::vector<std::optional<std::string>> times;
  std::vector<bool> links_to_alice;
  for (const auto& article : *articles) {
    // A query on an element searches only inside it, so each article yields its own time element,
    // or none for the third post, which has no time in the scenario.
    auto time = article.query_selector("time[datetime]");
    ASSERT_TRUE(time) << time.error();
    times.push_back(*time ? (*time)->get_attribute("datetime").value() : std::nullopt);
    auto link = article.query_selector(R"(a[href="/alice"])");
    ASSERT_TRUE(link) << link.error();
    links_to_alice.push_back(link->has_value());
  }
  EXPECT_EQ(times, (std::vector<std::optional<std::string>>{"2024-01-15T10:30:00.000Z", "2024-03-01T00:00:00.000Z",
                                                            std::nullopt}));
  // The repost links to alice only through its context line; the third post is hers.
  EXPECT_EQ(links_to_alice, (std::vector<bool>{true, true, true}));

  // The repost's links come in document order: the context line to alice, then bob's links and the
  // status link.
  auto links = articles->at(1).query_selector_all("a");
  ASSERT_TRUE(links) << links.error();
  std::vector<std::string> hrefs;
  for (const auto& a : *links) hrefs.push_back(a.get_attribute("href").value().value_or(""));
  EXPECT_EQ(hrefs, (std::vector<std::string>{"/alice", "/bob", "/bob", "/bob/status/1"}));
}

TEST(Page, InvalidSelectorsAndStaleHandlesGiveErrors) {
  World world;
  world.open("https://x.com/alice");
  auto& tab = world.tab();
  // A malformed selector is an error both for the immediate query and for the wait, rather than
  // matching nothing.
  auto bad = tab.query_selector("a[href=");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("not a valid selector"), std::string::npos) << bad.error();
  EXPECT_FALSE(tab.wait_for_selector("a[href=", 5000));

  auto link = tab.query_selector(R"(a[href$="/following"])");
  ASSERT_TRUE(link && *link);
  // Navigating replaces the document, so the handle taken earlier now refers to a node the page no
  // longer has.
  world.open("https://x.com/home");
  // The handle belonged to the document that was replaced.
  EXPECT_FALSE((*link)->inner_text());
  EXPECT_FALSE((*link)->get_attribute("href"));
  EXPECT_FALSE((*link)->click(1000));
}

TEST(Page, EvaluateReturnsValuesAndReportsExceptions) {
  World world;
  world.open("https://x.com/alice");
  struct Case {
    std::string script;
    json expected;
  };
  // Results come back as JSON: the undefined that void gives becomes null, and a promise is
  // awaited for its value.
  const Case cases[] = {
      {"1 + 2", 3},
      {"document.title", "Alice (@alice) / X"},
      {"({a: [1, 'b'], c: null})", json{{"a", {1, "b"}}, {"c", nullptr}}},
      {"void window.scrollBy(0, 10)", nullptr},
      {"new Promise(done => setTimeout(() => done('later'), 50))", "later"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto value = world.tab().evaluate(c.script);
    ASSERT_TRUE(value) << value.error();
    EXPECT_EQ(*value, c.expected);
  }
  // A thrown exception becomes an error whose text includes the exception's message.
  auto thrown = world.tab().evaluate("throw new Error('broken script')");
  ASSERT_FALSE(thrown);
  EXPECT_NE(thrown.error().find("broken script"), std::string::npos) << thrown.error();
}

TEST(Page, TextWithALoneSurrogateIsReadWithAReplacementCharacter) {
  World world;
  world.open("https://x.com/cut");
  // The lone high surrogate before "!" has no UTF-8 form and reads back as U+FFFD. In the evaluate
  // below, a lone low surrogate does the same, while a complete pair still decodes to its single
  // character.
  EXPECT_EQ(text_of(world.tab(), "#cut"), "Bob \uFFFD!");
  auto value = world.tab().evaluate("'\\uDE00' + 'x' + '\\uD83D\\uDE00'");
  ASSERT_TRUE(value) << value.error();
  EXPECT_EQ(*value, "\uFFFDx\U0001F600");
}

TEST(Page, ClicksAreRealMouseEventsThatThePageRegisters) {
  World world;
  struct Case {
    std::string page;
    std::string selector;
    std::string record;
  };
  // The three cases cover the three conditions a click waits for, as the inline comments say.
  const Case cases[] = {
      {"/clicks", "#far", "far"},       // scrolled into view first
      {"/covered", "#under", "under"},  // waits until the cover goes
      {"/moving", "#mover", "mover"},   // waits until it stands still
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page);
    world.open("https://x.com" + c.page);
    auto button = world.tab().query_selector(c.selector);
    ASSERT_TRUE(button && *button);
    auto clicked = (*button)->click(10000);
    ASSERT_TRUE(clicked) << clicked.error();
    // wait_for_records polls the site's records until the predicate holds; only a click record
    // naming this button counts.
    EXPECT_TRUE(world.site.wait_for_records([&](const std::vector<json>& records) {
      return std::any_of(records.begin(), records.end(), [&](const json& r) {
        return r.value("kind", "") == "click" && r.value("name", "") == c.record;
      });
    })) << "the page registered no click on "
        << c.selector;
  }
  // A script's click is not a person's: the fake ignores it, so it cannot pass for ours.
  ASSERT_TRUE(world.tab().evaluate("document.querySelector('#mover').click()"));
  // The script's click leaves an ignored_click record rather than a click record.
  EXPECT_TRUE(world.site.wait_for_records([](const std::vector<json>& records) {
    return std::any_of(records.begin(), records.end(),
                       [](const json& r) { return r.value("kind", "") == "ignored_click"; });
  }));
}

// The cover never goes, so the click must give up at its 2000 ms bound with a text that names both
// the time-out and the cover, and the site has recorded nothing.
TEST(Page, ClickOnAnElementThatStaysCoveredTimesOut) {
  World world;
  world.open("https://x.com/always-covered");
  auto button = world.tab().query_selector("#under");
  ASSERT_TRUE(button && *button);
  auto clicked = (*button)->click(2000);
  ASSERT_FALSE(clicked);
  EXPECT_NE(clicked.error().find("timed out"), std::string::npos) << clicked.error();
  EXPECT_NE(clicked.error().find("covered"), std::string::npos) << clicked.error();
  EXPECT_TRUE(world.site.records().empty());
}

// alice's button, labelled Following, opens a confirmation sheet, while subscriber's, labelled
// Unfollow, opens a drop-down. The site records which way each unfollow came in via.
TEST(Page, UnfollowThroughTheSheetOrTheDropDownIsRecorded) {
  World world;
  struct Case {
    std::string handle;
    std::string button_label;
    std::string confirm_selector;
    std::string via;
  };
  const Case cases[] = {
      {"alice", "Following @alice", R"(button[data-testid="confirmationSheetConfirm"])", "sheet"},
      {"subscriber", "Unfollow @subscriber", R"(div[data-testid="Dropdown"])", "dropdown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.handle);
    world.open("https://x.com/" + c.handle);
    auto& tab = world.tab();
    auto button = tab.wait_for_selector("button[aria-label=\"" + c.button_label + "\"]", 5000);
    ASSERT_TRUE(button) << button.error();
    // click without an argument uses its default bound.
    ASSERT_TRUE(button->click());
    auto confirm = tab.wait_for_selector(c.confirm_selector, 5000);
    ASSERT_TRUE(confirm) << confirm.error();
    ASSERT_TRUE(confirm->click());
    ASSERT_TRUE(world.site.wait_for_records([&](const std::vector<json>& records) {
      return std::any_of(records.begin(), records.end(), [&](const json& r) {
        return r.value("kind", "") == "unfollow" && r.value("handle", "") == c.handle;
      });
    }));
    // unfollows() lists the recorded unfollows in order, so back() is this case's.
    EXPECT_EQ(world.site.unfollows().back()["via"], c.via);
    // The page now offers to follow again, and so does the next visit.
    world.open("https://x.com/" + c.handle);
    auto follow = tab.query_selector("button[aria-label=\"Follow @" + c.handle + "\"]");
    ASSERT_TRUE(follow) << follow.error();
    EXPECT_TRUE(follow->has_value());
  }
  EXPECT_EQ(world.site.unfollows().size(), 2u);
  // The site reports the same unfollows to whoever asks it.
  auto reported = world.tab().evaluate("fetch('/__xsite/unfollows').then(r => r.json())");
  ASSERT_TRUE(reported) << reported.error();
  EXPECT_EQ(*reported, json(world.site.unfollows()));
}

// The collector's way through the list: read the cells, scroll, read again.
TEST(Page, FollowingListIsVirtualizedAndLoadsMoreAfterADelay) {
  World world;
  world.open("https://x.com/me/following");
  auto& tab = world.tab();
  std::vector<std::string> seen;
  std::size_t most_cells_at_once = 0;
  // Makes up to 200 passes. Each pass reads the cells now in the document, scrolls by 80% of the
  // viewport and pauses 100 ms for the next batch; the loop stops once all 120 handles are seen.
  for (int pass = 0; pass < 200 && seen.size() < 120; ++pass) {
    auto cells = tab.query_selector_all(R"(button[data-testid="UserCell"])");
    ASSERT_TRUE(cells) << cells.error();
    most_cells_at_once = std::max(most_cells_at_once, cells->size());
    for (const auto& cell : *cells) {
      auto link = cell.query_selector(R"(a[href^="/"])");
      ASSERT_TRUE(link && *link);
      // The href without its leading slash is the handle; seen keeps first-seen order and no
      // duplicates, so sortedness checks that the list came in order.
      const std::string handle = (*link)->get_attribute("href").value().value_or("").substr(1);
      if (std::find(seen.begin(), seen.end(), handle) == seen.end()) seen.push_back(handle);
    }
    ASSERT_TRUE(tab.evaluate("window.scrollBy(0, window.innerHeight * 0.8)"));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(seen.size(), 120u);
  EXPECT_EQ(seen.front(), "user0001");
  EXPECT_EQ(seen.back(), "user0120");
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  // Under 60 of the 120 cells are ever in the document at once, and at the end the first user's
  // link is gone, showing that cells scrolled away are removed.
  EXPECT_LT(most_cells_at_once, 60u) << "cells far from the screen should leave the document";
  auto first = tab.query_selector(R"(a[href="/user0001"])");
  ASSERT_TRUE(first) << first.error();
  EXPECT_FALSE(first->has_value());
}

TEST(Page, WaitForSelectorReturnsOnceVisibleAndTimesOutOtherwise) {
  World world;
  world.open("https://x.com/slowbutton");
  auto& tab = world.tab();
  // Right after load the button is absent; the wait below must outlast the scenario's 700 ms
  // delay.
  auto early = tab.query_selector(R"(button[aria-label="Following @slowbutton"])");
  ASSERT_TRUE(early) << early.error();
  EXPECT_FALSE(early->has_value()) << "the button should come after a delay";
  auto button = tab.wait_for_selector(R"(button[aria-label="Following @slowbutton"])", 10000);
  ASSERT_TRUE(button) << button.error();
  EXPECT_EQ(button->inner_text().value_or(""), "Following");

  world.open("https://x.com/hidden");
  // wait_for_selector waits for visibility, not mere presence: #later becomes visible after 500
  // ms, while #gone stays display:none and times out with its bound in the text.
  auto shown = tab.wait_for_selector("#later", 10000);
  ASSERT_TRUE(shown) << shown.error();
  auto never = tab.wait_for_selector("#gone", 400);
  ASSERT_FALSE(never);
  EXPECT_NE(never.error().find("timed out after 400 ms"), std::string::npos) << never.error();
  auto absent = tab.wait_for_selector("#nothing", 300);
  ASSERT_FALSE(absent);
}

TEST(Navigation, TimesOutWhenTheLoadEventNeverComesAndTheTabStaysUsable) {
  World world;
  auto& tab = world.tab();
  // never_loads never fires its load event, so the navigation fails at its 1500 ms bound, and the
  // next navigation on the same tab still works.
  auto stalled = tab.navigate("https://x.com/__xsite/never_loads", 1500);
  ASSERT_FALSE(stalled);
  EXPECT_NE(stalled.error().find("timed out after 1500 ms"), std::string::npos) << stalled.error();

  world.open("https://x.com/alice");
  EXPECT_EQ(text_of(tab, R"(a[href$="/following"])"), "1,234 Following");
}

TEST(Navigation, NetworkFailureIsAnError) {
  World world;
  // The .invalid domain is reserved and never resolves, so the browser's own network error text
  // comes back.
  auto failed = world.tab().navigate("https://unknown-host.invalid/", kNavigationTimeoutMs);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("net::ERR_NAME_NOT_RESOLVED"), std::string::npos) << failed.error();
}

TEST(Navigation, FollowsTheRepliesLinkWhenClicked) {
  World world;
  world.open("https://x.com/alice");
  auto& tab = world.tab();
  auto link = tab.query_selector(R"(a[href$="/with_replies"])");
  ASSERT_TRUE(link && *link);
  // The click itself navigates; waiting for the reply's time element covers the load.
  ASSERT_TRUE((*link)->click());
  auto reply_time = tab.wait_for_selector(R"(time[datetime="2024-02-01T00:00:00.000Z"])", 10000);
  ASSERT_TRUE(reply_time) << reply_time.error();
  EXPECT_EQ(tab.url().value_or(""), "https://x.com/alice/with_replies");
}

// The user's hand on the working tab: a DevTools connection of its own.
struct OtherHand {
  // browser is declared before tab, so it is connected first and attach can use it.
  explicit OtherHand(World& world) : browser(connect(world)), tab(attach(world)) {}
  static cdp::Browser connect(World& world) {
    auto connected = cdp::connect(world.chromium.endpoint());
    if (!connected) throw std::runtime_error(connected.error());
    return std::move(*connected);
  }
  cdp::Tab attach(World& world) {
    // Attaches by the working tab's target id and leaves the address field empty.
    auto attached = browser.attach({world.tab().target_id(), ""});
    if (!attached) throw std::runtime_error(attached.error());
    return std::move(*attached);
  }
  void go(const std::string& url) {
    auto done = tab.navigate(url, kNavigationTimeoutMs);
    if (!done) throw std::runtime_error(done.error());
  }
  cdp::Browser browser;
  cdp::Tab tab;
};

// The site's answer to the page's own request, told by the tab's network events, whatever happens to the tab or
// the browser after it came.
TEST(Requests, TheAnswerToTheWantedRequestIsToldOrWhyItCannotBe) {
  // What is done to the tab, the page or the browser after the script has sent its request.
  enum class After {
    nothing,
    answer_then_close_tab,
    close_tab,
    leave_page,
    answer_then_kill_browser,
    answer_then_crash_tab,
    close_browser
  };
  struct Case {
    const char* name;
    json site;  // scenario keys beside the profiles
    const char* script;
    After after;
    int timeout_ms;
    std::optional<int> status;
    const char* error;  // a part of the error text, when no status is told
  };
  // POSTs the unfollow form with the page's user id; this is the request wanted below. The
  // trailing 0 makes evaluate return a plain value instead of the fetch promise.
  const char* unfollow =
      "void fetch('/i/api/1.1/friendships/destroy.json', {method: 'POST', headers: "
      "{'Content-Type': 'application/x-www-form-urlencoded'}, body: 'user_id=' + "
      "window.__xsite.state.user_id}); 0";
  // A GET to the same path and a POST to another path: neither matches wanted, which requires a
  // POST to the API path.
  const char* others =
      "void fetch('/i/api/1.1/friendships/destroy.json'); void fetch('/__xsite/record', {method: "
      "'POST', body: JSON.stringify({kind: 'other'})}); 0";
  const Case cases[] = {
      {"taken", json::object(), unfollow, After::nothing, 5000, 200, ""},
      {"refused", {{"rate_limited", true}}, unfollow, After::nothing, 5000, 429, ""},
      {"answered late", {{"unfollow_answer_delay_ms", 1500}}, unfollow, After::nothing, 5000, 200, ""},
      {"answered too late",
       {{"unfollow_answer_delay_ms", 3000}},
       unfollow,
       After::nothing,
       1000,
       std::nullopt,
       "no answer came within 1000 ms"},
      {"only other requests", json::object(), others, After::nothing, 1000, std::nullopt,
       "no such request was sent within 1000 ms"},
      {"tab closed after the answer", json::object(), unfollow, After::answer_then_close_tab, 5000, 200, ""},
      {"browser lost after the answer",
       {{"rate_limited", true}},
       unfollow,
       After::answer_then_kill_browser,
       5000,
       429,
       ""},
      {"tab closed before the answer",
       {{"unfollow_answer_delay_ms", 3000}},
       unfollow,
       After::close_tab,
       5000,
       std::nullopt,
       "the tab was closed before the answer came"},
      {"redirected elsewhere",
       {{"unfollow_redirect", 302}},
       unfollow,
       After::nothing,
       5000,
       std::nullopt,
       "the request was sent on to https://x.com/home (HTTP 302) and never reached its own address"},
      {"redirected back to the wanted address, keeping the POST",
       {{"unfollow_redirect", 308}, {"unfollow_redirect_to", "https://x.com/i/api/1.1/friendships/destroy.json?again"}},
       unfollow,
       After::nothing,
       5000,
       200,
       ""},
      {"tab crashed after the answer", json::object(), unfollow, After::answer_then_crash_tab, 5000, 200, ""},
      {"browser closed before the answer",
       {{"unfollow_answer_delay_ms", 3000}},
       unfollow,
       After::close_browser,
       5000,
       std::nullopt,
       "the browser was lost before the answer came"},
      {"page left before the answer",
       {{"unfollow_answer_delay_ms", 3000}},
       "void fetch('/i/api/1.1/friendships/destroy.json', {method: 'POST', body: 'user_id=' + "
       "window.__xsite.state.user_id}); setTimeout(() => { location.href = '/home'; }, 300); 0",
       After::nothing,
       5000,
       std::nullopt,
       "the page was left before the answer came"},
  };
  // Compares the address up to its query and requires POST, so the 308 case's target with "?again"
  // still counts.
  const auto wanted = [](const std::string& url, const std::string& method) {
    return url.substr(0, url.find('?')) == "https://x.com/i/api/1.1/friendships/destroy.json" && method == "POST";
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World world;
    json scenario = profile_scenario();
    scenario.update(c.site);
    world.site.set_scenario(scenario);
    world.open("https://x.com/alice");
    auto& tab = world.tab();
    // Watching starts before the script runs, so the request's network events are captured.
    ASSERT_TRUE(tab.watch_requests());
    ASSERT_TRUE(tab.evaluate(c.script));
    // For the cases that act after the answer, waits until the site has recorded the unfollow,
    // then 300 ms more so the response reaches the browser before the tab or browser is taken
    // away.
    if (c.after == After::answer_then_close_tab || c.after == After::answer_then_kill_browser ||
        c.after == After::answer_then_crash_tab) {
      ASSERT_TRUE(world.site.wait_for_records([](const std::vector<json>& records) {
        return std::ranges::any_of(records, [](const json& r) { return r.value("kind", "").starts_with("unfollow"); });
      }));
      // The answer is on its way to the browser once the site has recorded it.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    if (c.after == After::answer_then_close_tab || c.after == After::close_tab)
      testing_support::http_get_local(world.chromium.port(), "/json/close/" + tab.target_id());
    if (c.after == After::answer_then_kill_browser) world.chromium.kill();
    if (c.after == After::answer_then_crash_tab) {
      ASSERT_TRUE(testing_support::crash_tab(world.chromium, tab.target_id()));
    }
    // Waits only until the request has arrived; the 3000 ms answer delay keeps the answer pending
    // when the browser closes.
    if (c.after == After::close_browser) {
      // Once the page's request has reached the site.
      ASSERT_TRUE(world.site.wait_for_records([](const std::vector<json>& records) {
        return std::ranges::any_of(records, [](const json& r) { return r.value("kind", "") == "api_request"; });
      }));
      ASSERT_TRUE(testing_support::close_browser(world.chromium));
    }
    // Gives the wanted request's HTTP status, or an error saying why none can come: time-out,
    // never sent, redirected away, or the tab, page or browser gone.
    const auto answer = tab.wait_for_answer(wanted, c.timeout_ms);
    if (c.status) {
      ASSERT_TRUE(answer) << answer.error();
      EXPECT_EQ(*answer, *c.status);
    } else {
      ASSERT_FALSE(answer) << *answer;
      EXPECT_NE(answer.error().find(c.error), std::string::npos) << answer.error();
    }
    // In the kill and close cases, confirms the browser really is gone, so any status that was
    // told had arrived before the loss.
    if (c.after == After::answer_then_kill_browser || c.after == After::close_browser) {
      EXPECT_FALSE(tab.evaluate("1")) << "the browser was still there";
    }
    tab.stop_watching_requests();
  }
}

// mark_moves notes a point in the tab's history, and addresses_since lists each address shown
// after it, ending with the current one. For example, going away to bob and back gives bob, alice,
// alice.
TEST(Moves, EveryAddressTheTabWentToSinceTheMarkIsTold) {
  World world;
  world.open("https://x.com/alice");
  OtherHand hand(world);
  struct Case {
    const char* name;
    std::function<void()> move;
    std::vector<std::string> addresses;
  };
  const Case cases[] = {
      {"stayed", [] {}, {"https://x.com/alice"}},
      {"away and back",
       [&] {
         hand.go("https://x.com/bob");
         hand.go("https://x.com/alice");
       },
       {"https://x.com/bob", "https://x.com/alice", "https://x.com/alice"}},
      {"within the document, away and back",
       [&] { ASSERT_TRUE(hand.tab.evaluate("history.pushState({}, '', '/carol'); history.back(); 0")); },
       {"https://x.com/carol", "https://x.com/alice", "https://x.com/alice"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto mark = world.tab().mark_moves();
    c.move();
    // The back step of a history move lands on its own.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    auto went = world.tab().addresses_since(mark);
    while (went && went->size() < c.addresses.size() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      went = world.tab().addresses_since(mark);
    }
    ASSERT_TRUE(went) << went.error();
    EXPECT_EQ(*went, c.addresses);
  }
  // The tab's own navigation forgets what came before it, so a mark from before can no longer tell.
  const auto mark = world.tab().mark_moves();
  hand.go("https://x.com/bob");
  // world.open is the tab's own navigation; after it, addresses_since refuses the earlier mark
  // with an error.
  world.open("https://x.com/alice");
  EXPECT_FALSE(world.tab().addresses_since(mark));
}

// Acts once the tab runs a script that set its title to "waiting" and waits for ever.
std::thread once_waiting(World& world, std::function<void()> act) {
  return std::thread([&world, act = std::move(act)] {
    // After 20 s the thread acts anyway, so a missed title cannot hang the test.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The title is read from the browser's target list, because the tab's own connection is busy
    // with the pending evaluate.
    auto waiting = [&] {
      return std::ranges::any_of(world.chromium.list_targets(),
                                 [](const json& target) { return target.value("title", "") == "waiting"; });
    };
    while (!waiting() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    act();
  });
}

// A call in flight when the tab goes ends then, not at its time-out; so do the calls after it.
TEST(Faults, AClosedTabIsToldApartFromALostBrowser) {
  World world;
  world.open("https://x.com/alice");
  auto& tab = world.tab();
  EXPECT_FALSE(tab.closed());
  // Closed once the script below has begun.
  std::thread closer = once_waiting(
      world, [&] { testing_support::http_get_local(world.chromium.port(), "/json/close/" + world.tab().target_id()); });
  const auto started = std::chrono::steady_clock::now();
  auto stuck = tab.evaluate("document.title = 'waiting'; new Promise(() => {})");
  closer.join();
  ASSERT_FALSE(stuck);
  // The call must end well before the command time-out, which shows that the close, not the bound,
  // ended it.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(cdp::kCommandTimeoutMs / 1000))
      << stuck.error();
  // closed() is set while connection_lost() stays false, and that pair is what tells a closed tab
  // from a lost browser.
  EXPECT_TRUE(tab.closed());
  EXPECT_FALSE(tab.connection_lost());
  // Each later call fails at once with a text naming the closure.
  for (const auto& later : {tab.evaluate("1").error(), tab.navigate("https://x.com/bob", kNavigationTimeoutMs).error(),
                            tab.url().error()}) {
    EXPECT_NE(later.find("closed"), std::string::npos) << later;
  }
}

// A browser that closes detaches its tabs a moment before it drops the connection: that is the browser lost.
TEST(Faults, ABrowserClosedNormallyIsALostBrowserNotAClosedTab) {
  World world;
  world.open("https://x.com/alice");
  auto& tab = world.tab();
  ASSERT_TRUE(testing_support::close_browser(world.chromium));
  EXPECT_FALSE(tab.evaluate("1"));
  EXPECT_TRUE(tab.closed());
  EXPECT_TRUE(tab.connection_lost());
  // With both flags set, tab_gone reports kBrowserLost.
  EXPECT_EQ(browser_session::tab_gone(tab), std::string(browser_session::kBrowserLost));
}

// A crashed page answers nothing, so nothing waits on it; a new document in the tab has a live page again.
TEST(Faults, NothingWaitsOnACrashedTab) {
  World world;
  world.open("https://x.com/alice");
  auto& tab = world.tab();
  // A watch is active when the crash comes, to show that stopping it does not wait on the dead
  // page.
  ASSERT_TRUE(tab.watch_requests());
  std::thread crasher =
      once_waiting(world, [&] { EXPECT_TRUE(testing_support::crash_tab(world.chromium, world.tab().target_id())); });
  auto started = std::chrono::steady_clock::now();
  auto stuck = tab.evaluate("document.title = 'waiting'; new Promise(() => {})");
  crasher.join();
  ASSERT_FALSE(stuck);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(cdp::kCommandTimeoutMs / 1000))
      << stuck.error();
  EXPECT_NE(stuck.error().find("crashed"), std::string::npos) << stuck.error();
  EXPECT_TRUE(tab.crashed());
  EXPECT_FALSE(tab.closed());
  EXPECT_FALSE(tab.connection_lost());

  started = std::chrono::steady_clock::now();
  tab.stop_watching_requests();
  // Stopping the watch must take under 5 s even though the page cannot answer.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  // Nor does a later command, which would otherwise wait out its whole time for a page that is gone.
  for (const auto& later : {tab.evaluate("1").error(), tab.wait_for_selector("a", 60000).error()}) {
    EXPECT_NE(later.find("crashed"), std::string::npos) << later;
  }

  // A new navigation brings a live document, clears crashed(), and evaluation works again.
  world.open("https://x.com/alice");
  EXPECT_FALSE(tab.crashed());
  auto alive = tab.evaluate("1 + 1");
  ASSERT_TRUE(alive) << alive.error();
  EXPECT_EQ(*alive, 2);
}

// A page that crashes while it still loads is replaced by its load, and the browser refuses to crash a tab whose
// navigation is pending; a person's tab had shown its page. The address comes before the document, while the empty
// first document still shows.
bool has_loaded(const Chromium& chromium, const std::string& target_id, const std::string& address) {
  // The script is true only when the tab shows the address and its document has finished loading;
  // the address is embedded as a JSON string literal.
  const std::string shown = "location.href === " + json(address).dump() + " && document.readyState === 'complete'";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    // Polls every 50 ms for up to 10 s through the fixture's own evaluation; an evaluation error
    // counts as not loaded yet.
    if (testing_support::evaluate_in_tab(chromium, target_id, shown).value_or(false) == true) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// A tab whose page had crashed before anyone attached ("Aw, Snap!") answers no page command until a new document
// loads in it: the attach brings it back where it was, as a reload does, and the tab is as usable as any.
TEST(Faults, AnAttachBringsBackATabThatHadCrashed) {
  struct Case {
    const char* name;
    std::string address;
    std::string title;
  };
  const Case cases[] = {
      {"a profile of the site", "https://x.com/alice", "Alice"},
      {"an empty tab", "about:blank", ""},
  };
  FakeSite site(profile_scenario());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own browser with one start tab, crashes it once it has loaded, and then
    // connects afresh.
    Chromium chromium(site, {{c.address}});
    const auto target = testing_support::wait_for_tab_at(chromium, c.address);
    ASSERT_TRUE(target);
    ASSERT_TRUE(has_loaded(chromium, *target, c.address));
    ASSERT_TRUE(testing_support::crash_tab(chromium, *target));

    auto browser = cdp::connect(chromium.endpoint());
    ASSERT_TRUE(browser) << browser.error();
    // Attaching brings the crashed tab back at its address, so it is not crashed, reports the same
    // address and shows a complete document: the profile's name for the profile case, and no name
    // element for the empty tab.
    auto tab = browser->attach({*target, c.address});
    ASSERT_TRUE(tab) << tab.error();
    EXPECT_FALSE(tab->crashed());
    auto url = tab->url();
    ASSERT_TRUE(url) << url.error();
    EXPECT_EQ(*url, c.address);
    auto state = tab->evaluate(
        R"([document.readyState, document.querySelector('[data-testid="UserName"] span')?.textContent ?? ''])");
    ASSERT_TRUE(state) << state.error();
    EXPECT_EQ(*state, json::array({"complete", c.title}));
    auto navigated = tab->navigate("https://x.com/alice", kNavigationTimeoutMs);
    EXPECT_TRUE(navigated) << navigated.error();
    browser->close();
  }
}

TEST(Faults, BrowserEndedMidCommandFailsThePendingCallAtOnce) {
  World world;
  auto& tab = world.tab();
  // The comma operator opens the profile before taking the handle, which is kept to test an
  // element call after the browser has ended.
  auto kept = (world.open("https://x.com/alice"), tab.query_selector("a"));
  ASSERT_TRUE(kept && *kept);
  // Kills the browser only after the site reports that the never_loads page was shown, so the
  // navigation is in flight.
  std::thread killer([&] {
    world.site.wait_for_records([](const std::vector<json>& records) {
      return std::any_of(records.begin(), records.end(),
                         [](const json& r) { return r.value("kind", "") == "never_loads_shown"; });
    });
    world.chromium.kill();
  });
  // The worker's own bound; ending sooner than that, with this text, is the closed connection's doing.
  auto navigation = tab.navigate("https://x.com/__xsite/never_loads", 60000);
  killer.join();
  ASSERT_FALSE(navigation);
  // After the kill the tab reports closed, and the pending call fails with the connection's text
  // long before its 60000 ms bound.
  EXPECT_TRUE(tab.closed());
  EXPECT_NE(navigation.error().find("browser connection closed"), std::string::npos) << navigation.error();

  // Every later call fails the same way instead of waiting.
  EXPECT_NE(tab.evaluate("1").error().find("browser connection closed"), std::string::npos);
  // The element handle taken before the kill fails the same way.
  EXPECT_NE((*kept)->inner_text().error().find("browser connection closed"), std::string::npos);
  auto waited = tab.wait_for_selector("a", 60000);
  ASSERT_FALSE(waited);
  EXPECT_NE(waited.error().find("browser connection closed"), std::string::npos) << waited.error();
}

// A wait whose time ran out, even before its first probe, costs only that wait: the
// run goes on with the same connection.
TEST(Faults, AnExpiredTimeOutFailsOnlyItsOwnCall) {
  World world;
  world.open("https://x.com/alice");
  auto& tab = world.tab();
  auto link = tab.query_selector(R"(a[href$="/following"])");
  ASSERT_TRUE(link && *link);
  struct Case {
    std::string name;
    std::function<bool()> fails;
  };
  // Each call gets a zero time-out and must fail, yet evaluate still answers afterwards, so the
  // expired wait did not harm the connection.
  const Case cases[] = {
      {"wait for a selector", [&] { return !tab.wait_for_selector("#nothing", 0); }},
      {"click", [&] { return !(*link)->click(0); }},
      {"navigate", [&] { return !tab.navigate("https://x.com/bob", 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(c.fails());
    auto still = tab.evaluate("1 + 1");
    ASSERT_TRUE(still) << still.error();
    EXPECT_EQ(*still, 2);
  }
}

TEST(Faults, CallsAfterDetachFailInsteadOfReachingTheBrowser) {
  World world;
  world.open("https://x.com/alice");
  browser_session::detach(world.session);
  // After detach the tab's calls fail with a closed text instead of being sent.
  auto after = world.tab().query_selector("a");
  ASSERT_FALSE(after);
  EXPECT_NE(after.error().find("closed"), std::string::npos) << after.error();
  // The browser itself is untouched and still answers.
  EXPECT_TRUE(cdp::connect(world.chromium.endpoint()));
}

}  // namespace
