#include "browser_session.h"

namespace browser_session {

std::string profile_address(std::string_view handle) { return std::string(kSiteAddress) + "/" + std::string(handle); }

std::string following_address(std::string_view handle) { return profile_address(handle) + "/following"; }

bool shows_site(std::string_view address) {
  return address.find(kCurrentHost) != std::string_view::npos || address.find(kFormerHost) != std::string_view::npos;
}

std::optional<std::size_t> first_site_tab(const std::vector<cdp::TabInfo>& tabs) {
  for (std::size_t i = 0; i < tabs.size(); ++i) {
    if (shows_site(tabs[i].url)) return i;
  }
  return std::nullopt;
}

std::expected<Session, AttachError> attach(const std::string& endpoint) {
  auto fail = [](std::string text) { return std::unexpected(AttachError{AttachFailure::error, std::move(text)}); };
  auto browser = cdp::connect(endpoint);
  if (!browser) return fail(browser.error());
  auto contexts = browser->contexts();
  if (!contexts) return fail(contexts.error());
  if (contexts->empty()) return std::unexpected(AttachError{AttachFailure::no_context, "No browser context found"});
  const cdp::Context context = contexts->front();

  auto tabs = browser->tabs(context);
  if (!tabs) return fail(tabs.error());
  cdp::TabInfo chosen;
  if (auto index = first_site_tab(*tabs)) {
    chosen = (*tabs)[*index];
  } else {
    auto opened = browser->open_tab(context);
    if (!opened) return fail(opened.error());
    chosen = *opened;
  }
  auto tab = browser->attach(chosen);
  if (!tab) return fail(tab.error());
  return Session{std::move(*browser), context, std::move(*tab), chosen.url};
}

void detach(Session& session) { session.browser.close(); }

}  // namespace browser_session
