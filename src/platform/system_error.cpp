/*
 * Turns an OS error number, or a std::error_code, into readable text; an error_code outside the
 * system and generic categories keeps its own message.
 */
#include "platform/system_error.h"

#include <cctype>
#include <cstring>

namespace platform {

std::string system_error_text(int code) {
  std::string message = std::strerror(code);
  while (!message.empty() && std::isspace(static_cast<unsigned char>(message.back()))) message.pop_back();
  // The error number follows the message so callers can still match on it.
  return message + " (os error " + std::to_string(code) + ")";
}

std::string system_error_text(const std::error_code& error) {
  if (error.category() == std::system_category() || error.category() == std::generic_category())
    return system_error_text(error.value());
  return error.message();
}

}  // namespace platform
