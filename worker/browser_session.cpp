/*
 * Checks page addresses against the site's two host names, reads profile handles from links and
 * typed text, and sets up a run's session with the browser. claim takes the run lock for an
 * endpoint. attach connects through cdp, takes the first context, reuses the first tab already
 * showing the site or opens a blank one, and attaches to it. The lock moves into the Session so
 * that it is held as long as the session is. Every address check goes through site_path, which
 * accepts only http(s) addresses on either host or a subdomain of one.
 */
#include "browser_session.h"

#include <algorithm>

namespace browser_session {

std::string profile_address(std::string_view handle) { return std::string(kSiteAddress) + "/" + std::string(handle); }

std::string following_address(std::string_view handle) { return profile_address(handle) + "/following"; }

namespace {

// ASCII only: bytes outside 'A' to 'Z', including those of multi-byte characters, are left as they
// are.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

bool is_site_host(std::string_view host) {
  for (std::string_view site : {kCurrentHost, kFormerHost}) {
    if (equal_ignoring_case(host, site)) return true;
    // A subdomain needs a '.' just before the host's tail: "mobile.x.com" against "x.com" has '.'
    // at index 6 and matches, while "nox.com" has 'o' at index 1 and does not.
    if (host.size() > site.size() + 1 && host[host.size() - site.size() - 1] == '.' &&
        equal_ignoring_case(host.substr(host.size() - site.size()), site))
      return true;
  }
  return false;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = ascii_lower(c);
  return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// The browser writes characters that a path cannot carry as "%XX".
std::string percent_decoded(std::string_view text) {
  std::string decoded;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A '%' counts only with two characters after it, and only when both are hex digits; otherwise
    // it is copied as is, so "%4" or "%zz" stays literal.
    const int high = text[i] == '%' && i + 2 < text.size() ? hex_value(text[i + 1]) : -1;
    const int low = high >= 0 ? hex_value(text[i + 2]) : -1;
    if (low < 0) {
      decoded += text[i];
      continue;
    }
    // Two hex digits make one byte: "%41" gives 4 * 16 + 1 = 65, which is 'A'.
    decoded += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return decoded;
}

bool is_handle_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

std::optional<std::string> handle_from_href(std::string_view href) {
  // Only a path relative to the site root is taken. "/name/status/1" gives "name", while "/" and
  // "/?x" give an empty handle and so none.
  if (!href.starts_with('/')) return std::nullopt;
  const std::string_view rest = href.substr(1);
  const std::string_view handle = rest.substr(0, rest.find_first_of("/?#"));
  if (handle.empty()) return std::nullopt;
  return std::string(handle);
}

std::optional<std::string_view> site_path(std::string_view address) {
  const std::size_t scheme_end = address.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  const std::string_view scheme = address.substr(0, scheme_end);
  if (!equal_ignoring_case(scheme, "https") && !equal_ignoring_case(scheme, "http")) return std::nullopt;
  const std::string_view rest = address.substr(scheme_end + 3);
  // With no path, find_first_of gives npos, and the min clamps it to the whole rest.
  const std::size_t authority_end = std::min(rest.find_first_of("/?#"), rest.size());
  std::string_view host = rest.substr(0, authority_end);
  // Any user info is dropped up to the last '@', so the host is what follows it.
  if (const std::size_t user_end = host.rfind('@'); user_end != std::string_view::npos) {
    host.remove_prefix(user_end + 1);
  }
  // A port is cut off: "x.com:443" becomes "x.com".
  host = host.substr(0, host.find(':'));
  if (!is_site_host(host)) return std::nullopt;
  return rest.substr(authority_end);
}

cdp::Result<std::optional<std::string>> signed_in_handle(const cdp::Tab& tab) {
  auto link = tab.query_selector(std::string(kOwnProfileLink));
  if (!link) return std::unexpected(link.error());
  // A page without the link, as when nobody is signed in, gives none rather than an error.
  if (!*link) return std::nullopt;
  auto href = (*link)->get_attribute("href");
  if (!href) return std::unexpected(href.error());
  if (!*href) return std::nullopt;
  const auto path = site_path(**href);
  // The href may be absolute on the site or relative; when site_path rejects it, the raw text is
  // tried as a relative path.
  return handle_from_href(path ? *path : std::string_view(**href));
}

bool shows_site(std::string_view address) { return site_path(address).has_value(); }

bool shows_profile(std::string_view address, std::string_view handle, std::string_view view) {
  auto path = site_path(address);
  if (!path) return false;
  path = path->substr(0, path->find_first_of("?#"));
  // "/Name/following/" loses its last '/', but a bare "/" is kept. Decoding comes before the
  // case-insensitive comparison with "/" + handle + view.
  if (path->size() > 1 && path->ends_with('/')) path->remove_suffix(1);
  return equal_ignoring_case(percent_decoded(*path), "/" + std::string(handle) + std::string(view));
}

std::optional<std::string> tab_gone(const cdp::Tab& tab) {
  // Checked first, because closed() also holds once the connection is lost, and the browser-lost
  // text is the more telling one.
  if (tab.connection_lost()) return std::string(kBrowserLost);
  if (tab.closed()) return std::string(kTabClosed);
  return std::nullopt;
}

std::expected<std::string, std::string> given_handle(std::string_view typed) {
  constexpr std::string_view kWhiteSpace = " \t\n\v\f\r";
  std::string_view handle = typed;
  // For an all-white-space input, find_first_not_of gives npos, which the min clamps to the size,
  // leaving the view empty.
  handle.remove_prefix(std::min(handle.find_first_not_of(kWhiteSpace), handle.size()));
  // On an empty view, find_last_not_of gives npos, and npos + 1 wraps to 0, so the substr stays
  // empty.
  handle = handle.substr(0, handle.find_last_not_of(kWhiteSpace) + 1);
  // Only one '@' is dropped: "@@a" keeps "@a" and then fails the character check.
  if (handle.starts_with('@')) handle.remove_prefix(1);
  if (handle.empty() || handle.size() > 15 || !std::all_of(handle.begin(), handle.end(), is_handle_character)) {
    return std::unexpected("Invalid username \"" + std::string(typed) +
                           "\": an X username is 1 to 15 letters, digits or underscores");
  }
  return std::string(handle);
}

std::optional<std::size_t> first_site_tab(const std::vector<cdp::TabInfo>& tabs) {
  for (std::size_t i = 0; i < tabs.size(); ++i) {
    if (shows_site(tabs[i].url)) return i;
  }
  return std::nullopt;
}

std::expected<Session, AttachError> attach(Claimed claimed) {
  auto fail = [](std::string text) { return std::unexpected(AttachError{AttachFailure::error, std::move(text)}); };
  if (!claimed) return fail(claimed.error());
  auto browser = cdp::connect(claimed->endpoint);
  if (!browser) return fail(browser.error());
  auto contexts = browser->contexts();
  if (!contexts) return fail(contexts.error());
  // An empty context list gets its own kind, so the task can answer it apart from connection
  // failures.
  if (contexts->empty()) return std::unexpected(AttachError{AttachFailure::no_context, "No browser context found"});
  // contexts() lists the default context first, so this is the default one whenever the browser
  // reports it.
  const cdp::Context context = contexts->front();

  auto tabs = browser->tabs(context);
  if (!tabs) return fail(tabs.error());
  cdp::TabInfo chosen;
  // A tab already on the site is reused; otherwise a new about:blank tab is opened, and it stays
  // open after detach.
  if (auto index = first_site_tab(*tabs)) {
    chosen = (*tabs)[*index];
  } else {
    auto opened = browser->open_tab(context);
    if (!opened) return fail(opened.error());
    chosen = *opened;
  }
  auto tab = browser->attach(chosen);
  if (!tab) return fail(tab.error());
  // The lock is moved in as the first member, so it is destroyed after the connection.
  return Session{std::move(claimed->lock), std::move(*browser), context, std::move(*tab), chosen.url};
}

std::expected<Claimed, std::string> claim(const std::string& endpoint) {
  auto claimed = run_lock::claim(endpoint);
  // Three outcomes: a claim; a refusal as the outer error, which stops the task before it starts;
  // or any other failure kept as an inner error, which attach later reports as the connection's
  // failure.
  if (claimed) return Claimed(std::move(*claimed));
  if (claimed.error().refused) return std::unexpected(std::move(claimed.error().text));
  return Claimed(std::unexpected(std::move(claimed.error().text)));
}

std::expected<Session, AttachError> attach(const std::string& endpoint) {
  auto claimed = claim(endpoint);
  if (!claimed) return std::unexpected(AttachError{AttachFailure::error, std::move(claimed.error())});
  return attach(std::move(*claimed));
}

// Only the connection is closed here; the lock goes when the Session is destroyed.
void detach(Session& session) { session.browser.close(); }

}  // namespace browser_session
