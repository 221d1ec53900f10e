#pragma once

#include <chrono>
#include <functional>
#include <string>

// The source of "now" for every time the desktop program writes; tests pass a fixed one.
using Clock = std::function<std::chrono::system_clock::time_point()>;

// RFC 3339 in UTC with "+00:00": no fraction at an exact second, else 3, 6 or 9 digits,
// the fewest that hold the value at 100 ns resolution.
std::string format_timestamp(std::chrono::system_clock::time_point time);
