#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cdp/cdp.h"
#include "run_lock.h"

// A run's connection to the user's browser: attach, pick the working tab, detach.
namespace browser_session {

inline constexpr std::string_view kCurrentHost = "x.com";
inline constexpr std::string_view kFormerHost = "twitter.com";
inline constexpr std::string_view kSiteAddress = "https://x.com";

// kSiteAddress + "/" + handle
std::string profile_address(std::string_view handle);
// profile_address(handle) + "/following"
std::string following_address(std::string_view handle);

// What follows the host of an http(s) address on either host name or a subdomain of one (path, query and
// fragment, possibly empty); none for every other address, whatever its path or query mentions.
std::optional<std::string_view> site_path(std::string_view address);
bool shows_site(std::string_view address);
// The handle a link to a profile names: "/name", "/name/...", "/name?..." or "/name#...".
std::optional<std::string> handle_from_href(std::string_view href);
// X's side navigation links to the signed-in account's own profile, on every page of the site.
inline constexpr std::string_view kOwnProfileLink = R"(a[data-testid="AppTabBar_Profile_Link"])";
// The account that the page's side navigation links to as signed in; none where the page shows no such link.
cdp::Result<std::optional<std::string>> signed_in_handle(const cdp::Tab& tab);
// True when the address shows the handle's profile in the view ("" for its posts, "/with_replies",
// "/following") on either host: its path, letter case aside and a trailing "/" allowed, is "/" + handle + view.
bool shows_profile(std::string_view address, std::string_view handle, std::string_view view = "");
// Index of the first tab that shows the site, in the given order.
std::optional<std::size_t> first_site_tab(const std::vector<cdp::TabInfo>& tabs);

// A handle as the user gave it: surrounding white space and one leading "@" dropped. An error text saying so
// when the rest is not 1 to 15 letters, digits or "_".
std::expected<std::string, std::string> given_handle(std::string_view typed);

// The failure texts of a run whose browser, or whose working tab, went away under it.
inline constexpr std::string_view kBrowserLost = "Lost the connection to the browser: it was closed or has crashed";
inline constexpr std::string_view kTabClosed = "The working tab was closed";

// Why no more work can be done in the tab: one of the two texts above; none while it is there.
std::optional<std::string> tab_gone(const cdp::Tab& tab);

struct Session {
  run_lock::RunLock lock;  // first in, last out: held until the connection is dropped
  cdp::Browser browser;
  cdp::Context context;
  cdp::Tab working_tab;
  std::string working_tab_url;  // its address when it was chosen ("about:blank" for a new tab)
};

enum class AttachFailure {
  no_context,  // the browser reports no context: the task's no-context lines
  error,       // connection or protocol failure: the task's failure handler, with `text`
};

struct AttachError {
  AttachFailure kind;
  std::string text;
};

// What a task is handed to attach with: the run lock of the browser at its endpoint, taken once before the task
// began and held to its end, or the text the connection fails with when that browser could not be identified.
using Claimed = std::expected<run_lock::Claim, std::string>;

// The run lock of the browser at the endpoint, taken once before a task begins and held to its end, so that of two
// workers started at once only one ever begins. Another run's hold (or a lock that cannot be made) is the error: the
// text of a refusal, given before the task touches anything. A browser that cannot be identified there is left to
// the task, whose connection then fails with that text.
std::expected<Claimed, std::string> claim(const std::string& endpoint);

// Connects, under the claimed lock, to the claimed browser, takes the first context, and takes the first tab that
// shows the site or opens a new one (left open after the run). Without a claim nothing is connected to: a failure
// of kind `error` with the claim's text. The session holds the lock until it goes.
std::expected<Session, AttachError> attach(Claimed claimed);
// The same for a caller that holds no claim yet: a refused claim is a failure of kind `error` with its text.
std::expected<Session, AttachError> attach(const std::string& endpoint);

// Drops the connection; the browser, the context and every tab stay as they are.
void detach(Session& session);

// A task's guarded part: attach, do the work, detach. An error of the work comes back
// as a failure of kind `error` with the work's text, like a failed connection; when the browser
// or the working tab is gone by then, the text says so.
template <typename Work>
std::expected<void, AttachError> run_attached(Claimed claimed, Work&& work) {
  auto session = attach(std::move(claimed));
  if (!session) return std::unexpected(session.error());
  std::expected<void, std::string> outcome = work(*session);
  // Asked before the detach, which closes the connection itself.
  const auto gone = tab_gone(session->working_tab);
  detach(*session);
  if (!outcome) return std::unexpected(AttachError{AttachFailure::error, gone.value_or(outcome.error())});
  return {};
}

}  // namespace browser_session
