/*
 * Ignores SIGPIPE, and reads a signal's current disposition through sigaction without changing it.
 */
#include "platform/signals.h"

#include <csignal>

namespace platform {

void ignore_broken_pipes() { std::signal(SIGPIPE, SIG_IGN); }

bool is_ignored(int signal) {
  struct sigaction current {};
  return ::sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

}  // namespace platform
