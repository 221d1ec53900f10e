/*
 * Checks an address against a scheme allow-list and opens allowed ones with xdg-open in a child
 * process.
 */
#include "shell/url_opening.h"

#include <glib.h>

#include <regex>

namespace shell {

bool url_may_be_opened(std::string_view url) {
  // At least one more character must follow the leading word character, so "tel:5" is refused
  // while "tel:55" passes.
  static const std::regex scope(R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)");
  return std::regex_search(url.begin(), url.end(), scope);
}

std::expected<void, std::string> open_url(const std::string& url) {
  if (!url_may_be_opened(url)) return std::unexpected("url not allowed: " + url);
  gchar* argv[] = {const_cast<gchar*>("xdg-open"), const_cast<gchar*>(url.c_str()), nullptr};
  GError* error = nullptr;
  // GLib reaps the child itself; nothing waits for the browser.
  if (!g_spawn_async(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, &error)) {
    // The message is copied out before the GError is freed.
    std::string message = error->message;
    g_error_free(error);
    return std::unexpected(message);
  }
  return {};
}

}  // namespace shell
