#include "profile_reader.h"

#include <algorithm>
#include <cstdio>
#include <thread>

#include "browser_session.h"
#include "lang/lang_config.h"

namespace profile_reader {

namespace {

using std::chrono::microseconds;

// Reads the text left to right; every reader fails without consuming on a mismatch.
struct Cursor {
  std::string_view rest;

  std::optional<int> digits(std::size_t count) {
    if (rest.size() < count) return std::nullopt;
    int value = 0;
    for (std::size_t i = 0; i < count; ++i) {
      if (rest[i] < '0' || rest[i] > '9') return std::nullopt;
      value = value * 10 + (rest[i] - '0');
    }
    rest.remove_prefix(count);
    return value;
  }

  bool take(char c) {
    if (rest.empty() || rest.front() != c) return false;
    rest.remove_prefix(1);
    return true;
  }

  bool take_any_of(std::string_view chars) {
    if (rest.empty() || chars.find(rest.front()) == std::string_view::npos) return false;
    rest.remove_prefix(1);
    return true;
  }
};

std::optional<std::chrono::sys_days> read_date(Cursor& cursor) {
  auto year = cursor.digits(4);
  if (!year || !cursor.take('-')) return std::nullopt;
  auto month = cursor.digits(2);
  if (!month || !cursor.take('-')) return std::nullopt;
  auto day = cursor.digits(2);
  if (!day) return std::nullopt;
  std::chrono::year_month_day date{std::chrono::year{*year}, std::chrono::month(static_cast<unsigned>(*month)),
                                   std::chrono::day(static_cast<unsigned>(*day))};
  if (*year < 1 || !date.ok()) return std::nullopt;
  return std::chrono::sys_days{date};
}

// Digits beyond microseconds are dropped, as they carry nothing the rule can use.
std::optional<microseconds> read_fraction(Cursor& cursor) {
  if (!cursor.take_any_of(".,")) return microseconds{0};
  std::int64_t value = 0;
  int count = 0;
  while (auto digit = cursor.digits(1)) {
    if (count < 6) value = value * 10 + *digit;
    ++count;
  }
  if (count == 0) return std::nullopt;
  for (int i = std::min(count, 6); i < 6; ++i) value *= 10;
  return microseconds{value};
}

std::optional<microseconds> read_time_of_day(Cursor& cursor) {
  auto hours = cursor.digits(2);
  if (!hours || *hours > 23 || !cursor.take(':')) return std::nullopt;
  auto minutes = cursor.digits(2);
  if (!minutes || *minutes > 59) return std::nullopt;
  int seconds = 0;
  microseconds fraction{0};
  if (cursor.take(':')) {
    auto read_seconds = cursor.digits(2);
    if (!read_seconds || *read_seconds > 59) return std::nullopt;
    seconds = *read_seconds;
    auto read = read_fraction(cursor);
    if (!read) return std::nullopt;
    fraction = *read;
  }
  return std::chrono::hours{*hours} + std::chrono::minutes{*minutes} + std::chrono::seconds{seconds} + fraction;
}

// An offset is "+HH:MM" or "+HHMM" (or "-"); nothing at all leaves the time without a zone.
std::optional<std::optional<std::chrono::minutes>> read_offset(Cursor& cursor) {
  if (cursor.rest.empty()) return std::optional<std::chrono::minutes>{};
  int sign = cursor.take('+') ? 1 : cursor.take('-') ? -1 : 0;
  if (sign == 0) return std::nullopt;
  auto hours = cursor.digits(2);
  if (!hours || *hours > 23) return std::nullopt;
  cursor.take(':');
  auto minutes = cursor.digits(2);
  if (!minutes || *minutes > 59) return std::nullopt;
  return std::optional<std::chrono::minutes>{sign * (std::chrono::hours{*hours} + std::chrono::minutes{*minutes})};
}

std::string with_zulu_as_offset(std::string_view text) {
  std::string replaced;
  for (char c : text) {
    if (c == 'Z')
      replaced += "+00:00";
    else
      replaced += c;
  }
  return replaced;
}

constexpr int kNavigationTimeoutMs = 60000;
constexpr auto kSettlePause = std::chrono::seconds(2);
// A timeline still empty after the settle pause gets this much longer to appear; slow networks take seconds.
constexpr auto kRenderWait = std::chrono::seconds(10);
constexpr auto kRenderPollInterval = std::chrono::milliseconds(250);
constexpr const char* kArticleSelector = "article[data-testid=\"tweet\"]";
// A rendered timeline shows a post, or the site's marker of an empty one.
constexpr const char* kRenderedTimelineSelector = "article[data-testid=\"tweet\"], [data-testid=\"emptyState\"]";
// Matched in any letter case, as X treats the handles in these links.
constexpr const char* kRepliesLinkSelector = "a[href$=\"/with_replies\" i]";
constexpr const char* kFollowersLinkSelector = "a[href$=\"/verified_followers\" i]";
constexpr const char* kFollowingLinkSelector = "a[href$=\"/following\" i]";
constexpr const char* kLimitedNoticeSelector = "div[data-testid=\"placementTracking\"]";

// The handle becomes a quoted CSS string, so the href comparison stays whole whatever the handle holds.
std::string css_string(std::string_view text) {
  std::string quoted = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      quoted += '\\';
      quoted += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\%x ", c);
      quoted += escape;
    } else {
      quoted += static_cast<char>(c);
    }
  }
  return quoted + "\"";
}

// The rendered text of the first match; none when nothing matches or the read fails.
std::optional<std::string> text_of(const cdp::Tab& tab, const char* selector) {
  auto found = tab.query_selector(selector);
  if (!found || !*found) return std::nullopt;
  auto text = (*found)->inner_text();
  if (!text) return std::nullopt;
  return std::move(*text);
}

std::int64_t count_of_link(const cdp::Tab& tab, const char* selector) {
  const auto text = text_of(tab, selector);
  return text ? lang::parse_count_number(*text) : 0;
}

constexpr std::string_view kPostsView = "";
constexpr std::string_view kRepliesView = "/with_replies";

NotRead not_read(const cdp::Tab& tab, std::string reason) {
  if (auto gone = browser_session::tab_gone(tab)) return {std::move(*gone), NotRead::Kind::gone};
  return {std::move(reason), NotRead::Kind::page};
}

NotRead left_page(const std::string& handle, const std::string& address) {
  return {"the tab left @" + handle + "'s page for " + address, NotRead::Kind::moved};
}

// What the tab's main frame shows now, told apart from every other document, a reload of the same address too.
cdp::Result<nlohmann::json> document_of(const cdp::Tab& tab) { return tab.evaluate("performance.timeOrigin"); }

// What the tab showed meanwhile cannot be told: read again rather than trust it.
NotRead unknown_moves(const cdp::Tab& tab, std::string reason) {
  NotRead unknown = not_read(tab, std::move(reason));
  if (unknown.kind == NotRead::Kind::page) unknown.kind = NotRead::Kind::moved;
  return unknown;
}

// Until a post or the empty-timeline marker shows; what a page shows before that says nothing about the account.
std::expected<void, NotRead> wait_for_timeline(const cdp::Tab& tab, const std::string& view) {
  const auto deadline = std::chrono::steady_clock::now() + kRenderWait;
  while (true) {
    auto shown = tab.query_selector(kRenderedTimelineSelector);
    if (shown && *shown) return {};
    if (tab.closed()) return std::unexpected(not_read(tab, shown ? "the tab is gone" : shown.error()));
    if (std::chrono::steady_clock::now() + kRenderPollInterval > deadline)
      return std::unexpected(not_read(tab, "the " + view + " showed neither a post nor an empty timeline"));
    std::this_thread::sleep_for(kRenderPollInterval);
  }
}

// A step that failed while the tab showed another page failed because of the move. A failed navigation leaves
// the tab with no address or on the browser's error page; any other address is a page the tab was taken to.
NotRead unless_moved(const cdp::Tab& tab, const std::string& handle, std::string_view view, NotRead failure) {
  if (failure.kind != NotRead::Kind::page) return failure;
  auto shown = tab.url();
  if (!shown || shown->empty() || shown->starts_with("chrome-error:")) return failure;
  if (!browser_session::shows_profile(*shown, handle, view)) return left_page(handle, *shown);
  return failure;
}

// Runs `read` on one view of the profile and keeps its outcome only when the tab showed that view when it
// began, at every address it went to until the read was done, and in one document throughout: a page loaded
// anew in between (another run's load of the profile, a reload) may have shown anything while it came up.
template <typename Read>
auto read_on_view(const cdp::Tab& tab, const std::string& handle, std::string_view view, Read read)
    -> decltype(read()) {
  const auto mark = tab.mark_moves();
  auto shown = tab.url();
  if (!shown) return std::unexpected(not_read(tab, shown.error()));
  if (!browser_session::shows_profile(*shown, handle, view)) return std::unexpected(left_page(handle, *shown));
  const auto document = document_of(tab);
  if (!document) return std::unexpected(unknown_moves(tab, document.error()));
  auto outcome = read();
  if (!outcome && outcome.error().kind != NotRead::Kind::page) return outcome;
  auto went = tab.addresses_since(mark);
  if (!went) return std::unexpected(unknown_moves(tab, went.error()));
  for (const auto& address : *went) {
    if (!browser_session::shows_profile(address, handle, view)) return std::unexpected(left_page(handle, address));
  }
  const auto still = document_of(tab);
  if (!still) return std::unexpected(unknown_moves(tab, still.error()));
  if (*still != *document)
    return std::unexpected(
        NotRead{"the tab loaded @" + handle + "'s page anew while it was read", NotRead::Kind::moved});
  return outcome;
}

// What the posts view shows of the account.
struct PostsView {
  bool limited = false;
  FollowCounts counts;
  std::optional<std::string> last_post_at;
  std::optional<cdp::Element> replies_link;
};

std::expected<PostsView, NotRead> read_posts_view(const cdp::Tab& tab, const std::string& handle,
                                                  const Variant& variant) {
  PostsView shown;
  if (variant.is_limited(tab)) {
    shown.limited = true;
    return shown;
  }
  if (auto rendered = wait_for_timeline(tab, "profile"); !rendered) return std::unexpected(rendered.error());
  shown.counts = extract_follow_counts(tab);
  auto post = extract_last_post_time(tab, handle);
  if (!post) return std::unexpected(not_read(tab, post.error()));
  shown.last_post_at = *post;
  auto replies_link = tab.query_selector(kRepliesLinkSelector);
  if (!replies_link) return std::unexpected(not_read(tab, replies_link.error()));
  shown.replies_link = *replies_link;
  return shown;
}

std::expected<std::optional<std::string>, NotRead> read_replies_view(const cdp::Tab& tab, const std::string& handle) {
  if (auto rendered = wait_for_timeline(tab, "replies view"); !rendered) return std::unexpected(rendered.error());
  auto reply = extract_last_post_time(tab, handle);
  if (!reply) return std::unexpected(not_read(tab, reply.error()));
  return *reply;
}

// One attempt; steps that fail leave the profile not read.
std::expected<report::CheckResult, NotRead> read_page(cdp::Tab& tab, const std::string& handle,
                                                      const Variant& variant) {
  report::CheckResult record;
  record.username = handle;
  const auto address = browser_session::profile_address(handle);
  variant.log("Access user profile: " + address, "info");
  if (auto navigated = tab.navigate(address, kNavigationTimeoutMs); !navigated)
    return std::unexpected(unless_moved(tab, handle, kPostsView, not_read(tab, navigated.error())));
  std::this_thread::sleep_for(kSettlePause);

  auto posts = read_on_view(tab, handle, kPostsView, [&] { return read_posts_view(tab, handle, variant); });
  if (!posts) return std::unexpected(posts.error());
  if (posts->limited) {
    record.is_suspended = true;
    variant.report_limited(handle);
    return record;
  }
  record.followers_count = posts->counts.followers;
  record.following_count = posts->counts.following;
  record.last_post_at = posts->last_post_at;

  if (posts->replies_link) {
    variant.log("Click replies tab: @" + handle, "info");
    if (auto clicked = posts->replies_link->click(); !clicked)
      return std::unexpected(unless_moved(tab, handle, kPostsView, not_read(tab, clicked.error())));
    std::this_thread::sleep_for(kSettlePause);
    auto reply = read_on_view(tab, handle, kRepliesView, [&] { return read_replies_view(tab, handle); });
    if (!reply) return std::unexpected(reply.error());
    record.last_reply_at = *reply;
  }
  // The count reads pass over their errors; a tab gone under them leaves nothing to trust.
  if (auto gone = browser_session::tab_gone(tab)) return std::unexpected(NotRead{*gone, NotRead::Kind::gone});
  return record;
}

// A move of the user's is met once more; after a second one the account waits for a later run.
std::expected<report::CheckResult, NotRead> read_staying_on_page(cdp::Tab& tab, const std::string& handle,
                                                                 const Variant& variant) {
  auto record = read_page(tab, handle, variant);
  if (record || record.error().kind != NotRead::Kind::moved) return record;
  variant.log("Reading @" + handle + " again: " + record.error().reason, "warning");
  record = read_page(tab, handle, variant);
  if (!record && record.error().kind == NotRead::Kind::moved) record.error().reason += ", the second time it was read";
  return record;
}

// Far enough to put the threshold before or after any time a page can carry, near
// enough to stay inside the clock's range.
constexpr std::int64_t kMonthsLimit = 1'000'000;

}  // namespace

std::expected<report::CheckResult, NotRead> read_profile(cdp::Tab& tab, const std::string& handle,
                                                         const Variant& variant) {
  auto record = read_staying_on_page(tab, handle, variant);
  if (!record || record->is_suspended) return record;
  auto inactive = is_inactive(parse_datetime(record->last_post_at), parse_datetime(record->last_reply_at),
                              variant.months, std::chrono::system_clock::now());
  if (!inactive) {
    variant.log("Failed to check user " + handle + ": " + inactive.error(), "error");
    return record;
  }
  record->is_inactive = *inactive;
  variant.report_judged(*record);
  return record;
}

std::optional<std::string> limited_notice_text(const cdp::Tab& tab) { return text_of(tab, kLimitedNoticeSelector); }

FollowCounts extract_follow_counts(const cdp::Tab& tab) {
  return {count_of_link(tab, kFollowersLinkSelector), count_of_link(tab, kFollowingLinkSelector)};
}

std::expected<std::optional<std::string>, std::string> extract_last_post_time(
    const cdp::Tab& tab, const std::optional<std::string>& handle) {
  auto articles = tab.query_selector_all(kArticleSelector);
  if (!articles) return std::unexpected(articles.error());
  // A handle is one account in any letter case: the stored spelling may be older than the page's.
  const std::string link_selector = handle ? "a[href=" + css_string("/" + *handle) + " i]" : std::string();
  std::optional<std::string> newest;
  for (const auto& article : *articles) {
    if (handle) {
      auto link = article.query_selector(link_selector);
      if (!link) return std::unexpected(link.error());
      if (!*link) continue;
    }
    auto time = article.query_selector("time[datetime]");
    if (!time) return std::unexpected(time.error());
    if (!*time) continue;
    auto stamp = (*time)->get_attribute("datetime");
    if (!stamp) return std::unexpected(stamp.error());
    if (!*stamp || (*stamp)->empty()) continue;
    if (!newest || **stamp > *newest) newest = **stamp;
  }
  return newest;
}

std::optional<Instant> parse_datetime(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  const std::string normalized = with_zulu_as_offset(*text);
  Cursor cursor{normalized};
  auto date = read_date(cursor);
  if (!date || !cursor.take_any_of("Tt ")) return std::nullopt;
  auto time_of_day = read_time_of_day(cursor);
  if (!time_of_day) return std::nullopt;
  auto offset = read_offset(cursor);
  if (!offset || !cursor.rest.empty()) return std::nullopt;
  Instant instant{*date + *time_of_day, *offset};
  if (instant.offset) instant.time -= *instant.offset;
  return instant;
}

std::expected<bool, std::string> is_inactive(const std::optional<Instant>& last_post,
                                             const std::optional<Instant>& last_reply, std::int64_t months,
                                             std::chrono::system_clock::time_point now) {
  const auto bounded_months = std::clamp(months, -kMonthsLimit, kMonthsLimit);
  const auto threshold = std::chrono::time_point_cast<microseconds>(now) - std::chrono::days{bounded_months * 30};
  auto older_than_threshold = [&](const std::optional<Instant>& instant) -> std::expected<bool, std::string> {
    if (!instant) return true;
    if (!instant->offset) return std::unexpected("a time without a zone offset cannot be compared with UTC");
    return instant->time < threshold;
  };
  auto post_inactive = older_than_threshold(last_post);
  if (!post_inactive) return post_inactive;
  auto reply_inactive = older_than_threshold(last_reply);
  if (!reply_inactive) return reply_inactive;
  return *post_inactive && *reply_inactive;
}

}  // namespace profile_reader
