#pragma once

#include <string>
#include <system_error>

namespace platform {

// FormatMessageW of a system error code: the message, trailing white space removed,
// then " (os error N)".
std::string system_error_text(int code);

// The same for an error that may or may not carry a system code.
std::string system_error_text(const std::error_code& error);

}  // namespace platform
