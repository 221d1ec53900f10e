// One profile check's page operations (navigate, the limited test, the two count
// links, the articles with their links and times, the replies click, the articles
// again), without the fixed pauses, over the fake site's profiles: done by our
// client and, in the same run, by playwright-core. Prints the median per profile
// of each and their ratio.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iomanip>
#include <iostream>
#include <string>
#include <vector>

#include "browser_session.h"
#include "chromium_fixture.h"

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Each run checks this many profiles in handle order, so each run adds one timing per handle.
constexpr int kProfiles = 30;
// Bounds both the navigation and the wait for the replies tab to be selected.
constexpr int kNavigationTimeoutMs = 60000;

// Pads the 1-based number to two digits: i=0 gives "bench01" and i=29 gives "bench30". Three or
// more digits get no padding, because the min caps the width at 2, so i=99 gives "bench100".
std::string handle_of(int i) {
  std::string number = std::to_string(i + 1);
  return "bench" + std::string(2 - std::min<std::size_t>(2, number.size()), '0') + number;
}

// Builds the fake site's data. Each handle gets a pinned article, a repost by that handle dated
// 2024-06 with day 1 + i % 9, six posts dated the 15th of January to June, and four replies dated
// the 20th of February to May. For i=12 this gives followers "13.2K", following "1,224" (i % 10 =
// 2), and a repost on 2024-06-04.
json scenario() {
  json profiles = json::object();
  for (int i = 0; i < kProfiles; ++i) {
    const std::string handle = handle_of(i);
    json articles = json::array();
    articles.push_back({{"time", "2023-05-01T08:00:00.000Z"}, {"pinned", true}});
    articles.push_back({{"time", "2024-06-0" + std::to_string(1 + i % 9) + "T10:00:00.000Z"},
                        {"author", "someone"},
                        {"reposted_by", handle}});
    for (int a = 0; a < 6; ++a) {
      articles.push_back({{"time", "2024-0" + std::to_string(1 + a) + "-15T12:00:00.000Z"}, {"text", "post"}});
    }
    json replies = json::array();
    for (int r = 0; r < 4; ++r) {
      replies.push_back({{"time", "2024-0" + std::to_string(2 + r) + "-20T09:30:00.000Z"}});
    }
    profiles[handle] = {{"followers", std::to_string(i + 1) + ".2K"},
                        {"following", "1,2" + std::to_string(i % 10) + "4"},
                        {"articles", articles},
                        {"replies", replies}};
  }
  return {{"profiles", profiles}};
}

// Turns a failed step into an exception carrying its error text, so any failure ends the whole
// benchmark in main's catch; otherwise moves the value out.
template <class T>
T value_or_throw(cdp::Result<T> result) {
  if (!result) throw std::runtime_error(result.error());
  return std::move(*result);
}

void ok_or_throw(const cdp::Result<void>& result) {
  if (!result) throw std::runtime_error(result.error());
}

// Gives JSON null when nothing matches, so a missing element and an empty text stay different in
// the compared results.
json text_of(const cdp::Tab& tab, const std::string& css) {
  auto element = value_or_throw(tab.query_selector(css));
  if (!element) return nullptr;
  return value_or_throw(element->inner_text());
}

// Keeps the datetime of each tweet article that holds a link to "/<handle>", in page order. It
// skips articles without that link, articles without a time element, and empty values.
json post_times(const cdp::Tab& tab, const std::string& handle) {
  json times = json::array();
  for (const auto& article : value_or_throw(tab.query_selector_all(R"(article[data-testid="tweet"])"))) {
    if (!value_or_throw(article.query_selector("a[href=\"/" + handle + "\"]"))) continue;
    auto time = value_or_throw(article.query_selector("time[datetime]"));
    if (!time) continue;
    auto value = value_or_throw(time->get_attribute("datetime"));
    if (value && !value->empty()) times.push_back(*value);
  }
  return times;
}

// The key names and values here are compared with what the playwright-core script returns, so any
// change must be mirrored there.
json check_profile(cdp::Tab& tab, const std::string& handle) {
  ok_or_throw(tab.navigate(browser_session::profile_address(handle), kNavigationTimeoutMs));
  json result = {{"handle", handle}};
  result["notice"] = text_of(tab, R"(div[data-testid="placementTracking"])");
  result["followers"] = text_of(tab, R"(a[href$="/verified_followers"])");
  result["following"] = text_of(tab, R"(a[href$="/following"])");
  result["posts"] = post_times(tab, handle);
  // Stays null when there is no replies link, so both clients still agree on a profile without
  // one.
  result["replies"] = nullptr;
  if (auto replies = value_or_throw(tab.query_selector(R"(a[href$="/with_replies"])"))) {
    ok_or_throw(replies->click());
    // Waits for the tab to be marked selected, so the second post_times reads the replies list and
    // not the posts still on screen. Only a failure of the wait matters.
    value_or_throw(tab.wait_for_selector(R"(a[href$="/with_replies"][aria-selected="true"])", kNavigationTimeoutMs));
    result["replies"] = post_times(tab, handle);
  }
  return result;
}

struct Run {
  std::vector<double> timings_ms;
  json results = json::array();
};

// Attaches once per run and times each profile from navigate to result, so attach and detach are
// outside the timings.
Run run_ours(const std::string& endpoint, const std::vector<std::string>& handles) {
  auto session = browser_session::attach(endpoint);
  if (!session) throw std::runtime_error(session.error().text);
  Run run;
  for (const auto& handle : handles) {
    const auto start = Clock::now();
    run.results.push_back(check_profile(session->working_tab, handle));
    run.timings_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  browser_session::detach(*session);
  return run;
}

// Hands the endpoint and every handle to the node script. A nonzero exit throws with its standard
// error, output that is not JSON makes json::parse throw, and the timings and results fields are
// read from that JSON.
Run run_playwright(const std::filesystem::path& script, const std::string& endpoint,
                   const std::vector<std::string>& handles) {
  std::vector<std::string> argv = {"node", script.string(), endpoint};
  argv.insert(argv.end(), handles.begin(), handles.end());
  testing_support::RunOptions options;
  options.timeout = std::chrono::minutes(10);
  auto finished = testing_support::run_program(argv, options);
  if (finished.exit_code != 0) throw std::runtime_error("playwright-core run failed: " + finished.err);
  auto output = json::parse(finished.out);
  Run run;
  run.timings_ms = output["timings"].get<std::vector<double>>();
  run.results = output["results"];
  return run;
}

// Takes its input by value, so sorting leaves the caller's order alone. For an even count it
// averages the middle pair: {4,1,3,2} sorts to 1,2,3,4 and gives (2+3)/2 = 2.5.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void append(std::vector<double>& all, const std::vector<double>& more) {
  all.insert(all.end(), more.begin(), more.end());
}

}  // namespace

int main(int argc, char** argv) {
  // A first argument that is not a number makes atoi return 0, which max raises to 1; without an
  // argument there are 3 rounds.
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const auto script = std::filesystem::path(CORVANE_SOURCE_DIR) / "bench" / "cdp_profile" / "playwright_profile.mjs";
  // Checked before the site and browser start, so a missing install fails at once.
  if (!std::filesystem::exists(script.parent_path() / "node_modules" / "playwright-core")) {
    std::cerr << "playwright-core is missing: run `npm ci` in bench/cdp_profile first\n";
    return 1;
  }
  try {
    // One site and one browser serve every round, and both clients reach the browser through the
    // same endpoint.
    testing_support::FakeSite site(scenario());
    testing_support::Chromium chromium(site, {{"https://x.com/home"}});
    std::vector<std::string> handles;
    for (int i = 0; i < kProfiles; ++i) handles.push_back(handle_of(i));

    std::vector<double> ours, theirs;
    for (int round = 0; round < rounds; ++round) {
      // Alternate who goes first, so that neither always meets a warm browser.
      Run first = round % 2 == 0 ? run_ours(chromium.endpoint(), handles)
                                 : run_playwright(script, chromium.endpoint(), handles);
      Run second = round % 2 == 0 ? run_playwright(script, chromium.endpoint(), handles)
                                  : run_ours(chromium.endpoint(), handles);
      const Run& our_run = round % 2 == 0 ? first : second;
      const Run& their_run = round % 2 == 0 ? second : first;
      // A mismatch exits before that round's timings are added, so no ratio is printed from runs
      // that read different things.
      if (our_run.results != their_run.results) {
        std::cerr << "the two clients read different things:\nours " << our_run.results.dump() << "\ntheirs "
                  << their_run.results.dump() << "\n";
        return 1;
      }
      append(ours, our_run.timings_ms);
      append(theirs, their_run.timings_ms);
    }
    const double our_median = median(ours);
    const double their_median = median(theirs);
    // A ratio below 1 means our client was faster per profile.
    std::cout << std::fixed << std::setprecision(2) << "profiles: " << kProfiles << " x " << rounds << " rounds\n"
              << "corvane cdp client, median per profile: " << our_median << " ms\n"
              << "playwright-core connectOverCDP, median per profile: " << their_median << " ms\n"
              << "ratio ours / playwright-core: " << our_median / their_median << " (goal: at most 0.50)\n";
  } catch (const std::exception& error) {
    std::cerr << "benchmark failed: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
