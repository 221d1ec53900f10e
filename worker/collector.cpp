/*
 * Collects the accounts in a profile's following list by scrolling the working tab and reading its
 * user cells. run_collector clears any old stop file and calls collect_following, which attaches a
 * browser session and runs collect_in_session. That resolves the target handle, navigates to its
 * following address and records the account in the store. It then repeats passes of reading,
 * storing and scrolling until five passes in a row bring no new handle. Each pass asks the browser
 * where the tab is both before and after reading, so cells from a page the tab moved to are not
 * stored, and the seen set shared by the passes keeps each handle emitted and inserted once per
 * run.
 */
#include "collector.h"

#include <algorithm>
#include <chrono>
#include <unordered_set>
#include <vector>

#include "account_store.h"
#include "browser_session.h"
#include "control_files.h"
#include "report.h"
#include "stop_request.h"

namespace collector {
namespace {

// This many passes in a row without a new handle end the scrolling, and the list then counts as
// complete.
constexpr int kMaxNoChange = 5;
constexpr int kNavigationTimeoutMs = 60000;
constexpr auto kSettleAfterNavigation = std::chrono::seconds(3);
constexpr auto kPauseAfterScroll = std::chrono::milliseconds(1500);
// A cell is the button marked UserCell. Its handle comes from the first link with a site-relative
// address, and its avatar from an image whose source holds profile_images.
constexpr std::string_view kCellSelector = R"(button[data-testid="UserCell"])";
constexpr std::string_view kProfileLinkSelector = R"(a[href^="/"])";
constexpr std::string_view kAvatarSelector = R"(img[src*="profile_images"])";
// Each scroll moves 80% of the window's height, so the views overlap. Cells read twice are
// filtered out by the seen set.
constexpr std::string_view kScrollScript = "window.scrollBy(0, window.innerHeight * 0.8)";

void emit_collect_result(bool success, std::int64_t count, std::string_view message) {
  // The same count fills both numeric fields of the result line.
  report::emit_result(success, count, report::Counter::inserted, count, message);
}

// Without a given handle the signed-in account is meant: the address may show someone else's profile.
std::optional<std::string> target_handle(const std::optional<std::string>& given, const cdp::Tab& tab,
                                         const std::string& tab_address) {
  // A given handle wins, but an empty string counts as not given.
  if (given && !given->empty()) return given;
  const auto signed_in = browser_session::signed_in_handle(tab);
  // A failed lookup of the signed-in handle falls through to reading the handle from the tab's
  // address.
  std::optional<std::string> detected = signed_in ? *signed_in : std::nullopt;
  if (!detected) detected = handle_from_address(tab_address);
  if (detected) report::log("Detected username from current page: " + *detected, "info");
  return detected;
}

void record_account(const std::string& db_path, const std::string& handle) {
  const auto recorded = account_store::record_collected_account(db_path, handle);
  // A failure here is only logged, and the collection goes on.
  if (!recorded) report::log("Could not record @" + handle + " as the store's X account: " + recorded.error(), "error");
}

struct Cell {
  std::string handle;
  std::optional<std::string> avatar;
};

// The visible cells whose handles this run has not seen yet, in document order, each once.
cdp::Result<std::vector<Cell>> new_cells(const cdp::Tab& tab, const std::unordered_set<std::string>& seen) {
  auto cells = tab.query_selector_all(std::string(kCellSelector));
  if (!cells) return std::unexpected(cells.error());
  std::vector<Cell> fresh;
  std::unordered_set<std::string> taken;
  for (const cdp::Element& cell : *cells) {
    const auto handle = extract_username_from_cell(cell);
    // A cell is skipped when its handle read failed, when it holds no handle, when an earlier pass
    // saw the handle, or when an earlier cell in this pass already had it (taken.insert reports
    // false).
    if (!handle || !*handle || seen.contains(**handle) || !taken.insert(**handle).second) continue;
    fresh.push_back({**handle, extract_avatar_from_cell(cell)});
  }
  // Cells whose reads failed were skipped; with the browser gone none of them was read.
  if (tab.connection_lost()) return std::unexpected(std::string(browser_session::kBrowserLost));
  return fresh;
}

enum class TabView { list, elsewhere, closed };

// Where the working tab is now, by the browser's own list of its tabs.
cdp::Result<TabView> tab_view(const browser_session::Session& session, const std::string& handle) {
  auto tabs = session.browser.tabs(session.context);
  if (!tabs) return std::unexpected(tabs.error());
  const auto tab = std::find_if(tabs->begin(), tabs->end(), [&](const cdp::TabInfo& info) {
    // The tab is matched by its target id rather than its address, so it is still found after it
    // navigates.
    return info.target_id == session.working_tab.target_id();
  });
  // A tab missing from the browser's list counts as closed.
  if (tab == tabs->end()) return TabView::closed;
  // Only the handle's own following address counts as the list. Any other address counts as
  // elsewhere.
  return shows_following_list(tab->url, handle) ? TabView::list : TabView::elsewhere;
}

// A step that failed because the tab went away from the list says so; any other failure stays as it is.
cdp::Result<TabView> view_after_failure(const browser_session::Session& session, const std::string& handle,
                                        std::string error) {
  const auto view = tab_view(session, handle);
  // When the tab still shows the list, or its place cannot be read, the original error stands,
  // because the failure was not caused by leaving the list.
  if (view && *view != TabView::list) return *view;
  return std::unexpected(std::move(error));
}

// One pass: the cells are stored only when the tab showed the list both before and after they were read.
cdp::Result<TabView> collect_pass(browser_session::Session& session, const std::string& handle,
                                  const std::optional<std::string>& db_path, std::unordered_set<std::string>& seen) {
  const auto before = tab_view(session, handle);
  // A failed or off-list view is returned as it is, and collect_in_session ends the run on either.
  if (!before || *before != TabView::list) return before;
  const auto fresh = new_cells(session.working_tab, seen);
  if (!fresh) return view_after_failure(session, handle, fresh.error());
  const auto after = tab_view(session, handle);
  // If the tab moved between the two checks, the cells read may belong to the new page, so nothing
  // is stored and seen stays as it was.
  if (!after || *after != TabView::list) return after;
  for (const Cell& cell : *fresh) {
    // Handles enter seen only when stored, so cells dropped by a pass can be read again in a later
    // one.
    seen.insert(cell.handle);
    report::emit_user(cell.handle, std::nullopt, cell.avatar);
    // Without a database the cells are only emitted.
    if (db_path) insert_user_to_db(*db_path, cell.handle, std::nullopt, cell.avatar);
  }
  return TabView::list;
}

// The tab no longer shows the list: cells read now would be another page's. What was stored stays stored.
void end_off_list(TabView view, const std::string& handle, std::size_t stored) {
  const std::string where = view == TabView::closed ? "The tab of the following list of @" + handle + " was closed"
                                                    : "The tab left the following list of @" + handle;
  // stored is the size of seen, that is, every handle emitted in this run.
  const std::string text = where + " before its end: " + std::to_string(stored) + " users stored";
  report::log("Collection failed: " + text, "error");
  emit_collect_result(false, static_cast<std::int64_t>(stored), text);
}

// Everything after attaching; an error that reaches the caller is the run's failure.
cdp::Result<void> collect_in_session(browser_session::Session& session, const std::optional<std::string>& db_path,
                                     const std::optional<std::string>& given_handle,
                                     const std::optional<std::filesystem::path>& stop_file) {
  const auto handle = target_handle(given_handle, session.working_tab, session.working_tab_url);
  if (!handle) {
    report::log("Cannot determine username, please enter your X username in the input field", "error");
    emit_collect_result(false, 0, "Cannot determine username");
    // The failure has already been reported here, so this returns success and collect_following
    // adds no second result line.
    return {};
  }
  report::log("Target user: @" + *handle, "info");
  const std::string list_address = browser_session::following_address(*handle);
  report::log("Navigating to following page: " + list_address, "info");
  // A failed navigation ends the run before the account is recorded in the store.
  if (auto navigated = session.working_tab.navigate(list_address, kNavigationTimeoutMs); !navigated) {
    return std::unexpected(navigated.error());
  }
  // From here on the store holds this account's list: an unfollow acts only as it.
  if (db_path) record_account(*db_path, *handle);
  stop_request::pause_unless_stopped(kSettleAfterNavigation);
  report::log("Starting to scroll and collect following list...", "info");

  std::unordered_set<std::string> seen;
  std::size_t previous_size = 0;
  int passes_without_growth = 0;
  while (passes_without_growth < kMaxNoChange) {
    // The stop file is tested only when one exists. The in-process stop request is always tested.
    if ((stop_file && control_files::is_stopped(*stop_file)) || stop_request::requested()) {
      report::log("Collection stopped by user", "warn");
      emit_collect_result(false, static_cast<std::int64_t>(seen.size()), "Collection stopped by user");
      return {};
    }
    const auto view = collect_pass(session, *handle, db_path, seen);
    if (!view) return std::unexpected(view.error());
    if (*view != TabView::list) {
      end_off_list(*view, *handle, seen.size());
      return {};
    }
    report::log("Collected " + std::to_string(seen.size()) + " users", "info");
    // The first pass is compared with 0, so an empty list counts as no change from the start.
    // Sizes of 40, 40, 40 raise the count to 2, and any growth resets it to 0.
    if (seen.size() == previous_size) {
      ++passes_without_growth;
      report::log("No change detected (" + std::to_string(passes_without_growth) + "/5)", "info");
    } else {
      passes_without_growth = 0;
    }
    previous_size = seen.size();
    // A failed scroll ends the run without a fresh pass. If the tab left the list, it ends as
    // off-list; otherwise the scroll's error fails the run.
    if (auto scrolled = session.working_tab.evaluate(std::string(kScrollScript)); !scrolled) {
      const auto after = view_after_failure(session, *handle, scrolled.error());
      if (!after) return std::unexpected(after.error());
      end_off_list(*after, *handle, seen.size());
      return {};
    }
    stop_request::pause_unless_stopped(kPauseAfterScroll);
  }
  // A list that stopped growing only because the tab left it is not complete.
  const auto view = tab_view(session, *handle);
  if (!view) return std::unexpected(view.error());
  if (*view != TabView::list) {
    end_off_list(*view, *handle, seen.size());
    return {};
  }
  report::log("Collection complete, total " + std::to_string(seen.size()) + " users", "info");
  emit_collect_result(true, static_cast<std::int64_t>(seen.size()), "Collection complete");
  return {};
}

void collect_following(browser_session::Claimed claimed, const std::optional<std::string>& db_path,
                       const std::optional<std::string>& handle,
                       const std::optional<std::filesystem::path>& stop_file) {
  report::log("Connecting to Chrome browser...", "info");
  // Only a missing browser context gets its own message. Every other failure is reported with its
  // text.
  auto outcome = browser_session::run_attached(std::move(claimed), [&](browser_session::Session& session) {
    return collect_in_session(session, db_path, handle, stop_file);
  });
  if (!outcome && outcome.error().kind == browser_session::AttachFailure::no_context) {
    report::log("No browser context found, please make sure you are logged into X", "error");
    emit_collect_result(false, 0, "No browser context found");
  } else if (!outcome) {
    report::log("Collection failed: " + outcome.error().text, "error");
    emit_collect_result(false, 0, outcome.error().text);
  }
}

}  // namespace

std::optional<std::string> handle_from_address(std::string_view address) {
  const auto path = browser_session::site_path(address);
  // An address whose site path cannot be taken gives no handle.
  if (!path) return std::nullopt;
  return browser_session::handle_from_href(*path);
}

bool shows_following_list(std::string_view address, std::string_view handle) {
  // The list counts as shown when the address is the handle's profile followed by /following.
  return browser_session::shows_profile(address, handle, "/following");
}

cdp::Result<std::optional<std::string>> extract_username_from_cell(const cdp::Element& cell) {
  auto link = cell.query_selector(std::string(kProfileLinkSelector));
  if (!link) return std::unexpected(link.error());
  // A cell without a profile link, or with a link that has no href, gives none and is skipped,
  // while read errors are passed up.
  if (!*link) return std::nullopt;
  auto href = (*link)->get_attribute("href");
  if (!href) return std::unexpected(href.error());
  if (!*href) return std::nullopt;
  return browser_session::handle_from_href(**href);
}

std::optional<std::string> extract_avatar_from_cell(const cdp::Element& cell) {
  auto image = cell.query_selector(std::string(kAvatarSelector));
  // Every avatar failure, whether the read failed or there is no image or src, reads as no avatar,
  // because the avatar is optional and the handle is not.
  if (!image || !*image) return std::nullopt;
  auto source = (*image)->get_attribute("src");
  if (!source) return std::nullopt;
  return *source;
}

void insert_user_to_db(const std::string& db_path, const std::string& handle,
                       const std::optional<std::string>& display_name, const std::optional<std::string>& avatar_url) {
  const auto inserted = account_store::insert_collected(db_path, handle, display_name, avatar_url);
  // A failed insert is only logged, and the user stays emitted and counted.
  if (!inserted) report::log("Database insert failed: " + inserted.error(), "error");
}

}  // namespace collector

int run_collector(browser_session::Claimed claimed, const std::string& db_path,
                  const std::optional<std::string>& handle) {
  // When no stop file is available, only an in-process stop request can end the collection early.
  const auto stop_file = control_files::collector_stop_file_for(db_path);
  // The stop file is cleared first, so a file left by an earlier run does not stop this one at its
  // first pass.
  if (stop_file) control_files::clear_stop(*stop_file);
  // An empty database path means the users are emitted without any store writes.
  const std::optional<std::string> database = db_path.empty() ? std::nullopt : std::optional(db_path);
  collector::collect_following(std::move(claimed), database, handle, stop_file);
  // The exit status is 0 whatever the outcome, which is told by the result line.
  return 0;
}
