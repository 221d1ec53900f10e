#include "stop_request.h"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <thread>

namespace stop_request {
namespace {

// Lock-free, so the signal handler may set it.
std::atomic<bool> stop_requested{false};
static_assert(std::atomic<bool>::is_always_lock_free);

// How soon a cut-short wait notices the request.
constexpr std::chrono::milliseconds kPollInterval{100};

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

bool pause_unless_stopped(std::chrono::milliseconds duration) {
  const auto deadline = std::chrono::steady_clock::now() + duration;
  while (!requested()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return true;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(kPollInterval, deadline - now));
  }
  return false;
}

}  // namespace stop_request
