#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cdp/cdp.h"

// Reading the browser's replies and events by type: a member that is missing or of another type reads as
// absent, so a malformed message never throws out of the client.
namespace cdp::reply {

// The member of an object; none when the value is not an object or has no such key.
const json* member(const json& value, std::string_view key);
// The member when it is an array, else an empty one.
const json& array_member(const json& value, std::string_view key);
std::optional<std::string> text(const json& value, std::string_view key);
std::string text_or(const json& value, std::string_view key, std::string_view fallback);
std::optional<double> number(const json& value, std::string_view key);

}  // namespace cdp::reply
