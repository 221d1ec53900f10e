/*
 * Checks whether a TCP connection to an IPv4 address and port succeeds, using one blocking connect
 * and keeping only whether it worked.
 */
#include "platform/tcp_probe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace platform {

bool can_connect_tcp(const std::string& ipv4_address, std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  // Text that is not a dotted IPv4 address fails here, before any socket is opened.
  if (inet_pton(AF_INET, ipv4_address.c_str(), &address.sin_addr) != 1) return false;

  int socket_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (socket_fd < 0) return false;
  bool connected = connect(socket_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  close(socket_fd);
  return connected;
}

}  // namespace platform
