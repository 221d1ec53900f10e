#pragma once

#include <cstdint>
#include <string_view>

// 64-bit FNV-1a: the same text gives the same name in every build and on every machine, so that programs that
// never met find each other's lock files and sockets.
constexpr std::uint64_t name_hash(std::string_view text) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (const char c : text) hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001b3ULL;
  return hash;
}
