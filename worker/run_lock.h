#pragma once

#include <expected>
#include <string>
#include <string_view>

// One run per browser, across processes and users: two workers in one browser would navigate the same tab in turn
// and store one account's page as another's. The lock is named by the browser's own id, so every address of one
// browser finds it whatever the worker's environment, and it is held until the process ends, so a worker that
// crashes or is killed leaves none behind.
namespace run_lock {

// A held lock; released when this goes or the process ends.
class RunLock {
 public:
  explicit RunLock(int fd) : fd_(fd) {}
  ~RunLock();
  RunLock(RunLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  RunLock(const RunLock&) = delete;
  RunLock& operator=(const RunLock&) = delete;
  RunLock& operator=(RunLock&&) = delete;

 private:
  int fd_;
};

// The lock of the browser with this id, or the text of why the run cannot have it: another run holds it (the text
// names the endpoint as this run was given it), or the lock cannot be made at all, which fails the run rather than
// letting it go on unguarded.
std::expected<RunLock, std::string> take(std::string_view browser_id, std::string_view endpoint);

// What a task may work with: the lock of the browser at its endpoint, and the address that reaches that browser
// and no other, so that a browser restarted in between is not worked unguarded.
struct Claim {
  RunLock lock;
  std::string endpoint;
};

// Why a run cannot have the lock of the browser at its endpoint.
struct NoClaim {
  // True when the browser answered but its lock is another run's or cannot be made (the text of take()); false
  // when its id cannot be read (nothing answers, no DevTools endpoint, an address naming no browser there), with
  // the text the connection fails with.
  bool refused = false;
  std::string text;
};

// The lock of the browser that answers at the endpoint, keyed by the id it reports there, never by the text of the
// endpoint. A task never works without it.
std::expected<Claim, NoClaim> claim(const std::string& endpoint);

}  // namespace run_lock
