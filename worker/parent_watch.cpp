#include "parent_watch.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <string_view>
#include <thread>

#include "common/protocol.h"
#include "stop_request.h"

namespace parent_watch {
namespace {

// Windows: a thread blocking on ReadFile of the inherited stdin pipe handle; ERROR_BROKEN_PIPE means the
// parent is gone.
void wait_for_end_of_input() {
  char ignored[256];
  for (;;) {
    // Polled first, so that an input set non-blocking still waits rather than spins.
    pollfd input{STDIN_FILENO, POLLIN, 0};
    if (::poll(&input, 1, -1) < 0 && errno == EINTR) continue;
    const ssize_t got = ::read(STDIN_FILENO, ignored, sizeof ignored);
    if (got > 0) continue;
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    break;
  }
  stop_request::request();
  std::cerr << "brantel: the desktop program is gone (its standard input ended), stopping at the next account"
            << std::endl;
}

}  // namespace

void start_if_asked() {
  const char* asked = std::getenv(std::string(protocol::kWatchParentVariable).c_str());
  if (asked == nullptr || std::string_view(asked) != protocol::kWatchParentValue) return;
  // Blocked in a read until the end, which the process's exit does not wait for.
  std::thread(wait_for_end_of_input).detach();
}

}  // namespace parent_watch
