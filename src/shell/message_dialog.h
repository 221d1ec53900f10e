#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace shell {

// A small box with the text and an OK button, shown until OK is pressed or the limit has
// passed, so that a start nobody watches never hangs. Nothing is shown without a display.
void show_message(const std::string& text, std::chrono::seconds limit);

// The same box, shown while something is awaited: it closes by itself once done() answers true,
// which it asks every tenth of a second. OK only closes it sooner. Nothing is shown without a display.
void show_message_until(const std::string& text, const std::function<bool()>& done);

}  // namespace shell
