#include "run_lock.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "cdp/cdp.h"
#include "common/name_hash.h"

namespace run_lock {
namespace {

std::string system_error_text(int error) { return std::system_category().message(error); }

// A name in the abstract namespace: no file or folder that an environment could move, and gone with its holder.
// Not per user: a browser that two users reach is still one tab. The hash keeps the id itself out of the
// system's list of socket names.
struct LockAddress {
  sockaddr_un address{};
  socklen_t length = 0;
};

LockAddress lock_address(std::string_view browser_id) {
  char name[32];
  const int written =
      std::snprintf(name, sizeof name, "brantel-run-%016llx", static_cast<unsigned long long>(name_hash(browser_id)));
  LockAddress lock;
  lock.address.sun_family = AF_UNIX;
  std::memcpy(lock.address.sun_path + 1, name, static_cast<std::size_t>(written));
  lock.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + written);
  return lock;
}

}  // namespace

RunLock::~RunLock() {
  if (fd_ >= 0) ::close(fd_);
}

// Windows: a named mutex Global\brantel-run-<hash> from CreateMutexW, taken by WaitForSingleObject(mutex, 0)
// (WAIT_ABANDONED, left by a run that died, counts as taken; ERROR_ACCESS_DENIED, another user's, as held).
// Global\, not Local\: a worker of another session (a service, another signed-in user) reaches the same browser.
std::expected<RunLock, std::string> take(std::string_view browser_id, std::string_view endpoint) {
  // Close-on-exec: the lock is this process's, never a child's.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected("Cannot make the run lock: " + system_error_text(errno));
  RunLock lock(fd);
  const auto address = lock_address(browser_id);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address.address), address.length) == 0) return lock;
  const int error = errno;
  if (error == EADDRINUSE) {
    return std::unexpected("Another task is using the browser at " + std::string(endpoint) +
                           ": wait for it to end, or stop it, first");
  }
  return std::unexpected("Cannot take the run lock: " + system_error_text(error));
}

std::expected<Claim, NoClaim> claim(const std::string& endpoint) {
  const auto browser = cdp::identify(endpoint);
  if (!browser) return std::unexpected(NoClaim{false, browser.error()});
  auto lock = take(browser->id, endpoint);
  if (!lock) return std::unexpected(NoClaim{true, lock.error()});
  return Claim{std::move(*lock), browser->debugger_url};
}

}  // namespace run_lock
