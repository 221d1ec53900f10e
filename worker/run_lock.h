#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// One run per browser, across processes: two workers in one browser would navigate the same tab in turn and
// store one account's page as another's. The lock is keyed by the endpoint and held until the process ends,
// so a worker that crashes or is killed leaves none behind.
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

// Where the lock folder may go: the per-user runtime folder when there is one, else a folder of ours under the
// shared temporary folder.
struct Places {
  std::optional<std::filesystem::path> runtime_dir;
  std::filesystem::path temp_dir;
};

Places places_from_environment();

// Lower case, without a trailing "/": the spellings of one endpoint that the browser client accepts alike.
std::string endpoint_key(std::string_view endpoint);

// The lock of this endpoint, or the text of why the run cannot have it: another run holds it, or the lock
// cannot be made at all, which fails the run rather than letting it go on unguarded.
std::expected<RunLock, std::string> take(std::string_view endpoint, const Places& places);
std::expected<RunLock, std::string> take(std::string_view endpoint);

}  // namespace run_lock
