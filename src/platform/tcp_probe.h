#pragma once

#include <cstdint>
#include <string>

namespace platform {

// connect() to an IPv4 address with the system's own connect time-out; the socket is
// closed at once, nothing is sent or read.
bool can_connect_tcp(const std::string& ipv4_address, std::uint16_t port);

}  // namespace platform
