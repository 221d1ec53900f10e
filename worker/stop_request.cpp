#include "stop_request.h"

#include <atomic>
#include <csignal>

namespace stop_request {
namespace {

// Lock-free, so the signal handler may set it.
std::atomic<bool> stop_requested{false};
static_assert(std::atomic<bool>::is_always_lock_free);

extern "C" void on_terminate(int) { stop_requested.store(true); }

}  // namespace

void install() {
  struct sigaction action {};
  action.sa_handler = on_terminate;
  sigemptyset(&action.sa_mask);
  // Interrupted system calls resume: a wait or a read in progress goes on to its end.
  action.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &action, nullptr);
}

void request() { stop_requested.store(true); }

bool requested() { return stop_requested.load(); }

}  // namespace stop_request
