/*
 * Reads typed members out of the browser's JSON. Each reader looks the key up through member,
 * which gives null for a non-object or a missing key, and then checks the member's type, so a
 * member of the wrong type reads the same as an absent one.
 */
#include "cdp/reply.h"

namespace cdp::reply {

const json* member(const json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  const auto found = value.find(key);
  return found == value.end() ? nullptr : &*found;
}

const json& array_member(const json& value, std::string_view key) {
  // This is a function-local static shared by every caller, so the reference returned for a
  // missing array stays valid after the call.
  static const json kEmpty = json::array();
  const json* found = member(value, key);
  return found != nullptr && found->is_array() ? *found : kEmpty;
}

std::optional<std::string> text(const json& value, std::string_view key) {
  const json* found = member(value, key);
  if (found == nullptr || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

std::string text_or(const json& value, std::string_view key, std::string_view fallback) {
  return text(value, key).value_or(std::string(fallback));
}

std::optional<double> number(const json& value, std::string_view key) {
  const json* found = member(value, key);
  if (found == nullptr || !found->is_number()) return std::nullopt;
  return found->get<double>();
}

}  // namespace cdp::reply
