#pragma once

#include <chrono>
#include <string>

namespace shell {

// A small box with the text and an OK button, shown until OK is pressed or the limit has
// passed, so that a start nobody watches never hangs. Nothing is shown without a display.
void show_message(const std::string& text, std::chrono::seconds limit);

}  // namespace shell
