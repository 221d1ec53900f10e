#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace shell {

// Only mail, phone and web addresses whose first character after the scheme is a
// word character may leave the program.
bool url_may_be_opened(std::string_view url);

// Hands an allowed address to the desktop's default handler (xdg-open, as one
// argument, no shell); refuses any other.
std::expected<void, std::string> open_url(const std::string& url);

}  // namespace shell
