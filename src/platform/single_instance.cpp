#include "platform/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <thread>

#include "common/name_hash.h"
#include "platform/system_error.h"

namespace platform {

namespace {

constexpr const char* kLockFileName = ".corvane.lock";
// The one byte of the answer to a request: the window is shown.
constexpr char kShown = 'p';
// How often a start that waits for the folder tries again.
constexpr std::chrono::milliseconds kRetryInterval{100};

// Every name of one folder gives the same hash.
std::uint64_t folder_hash(const std::filesystem::path& folder) {
  std::error_code error;
  auto resolved = std::filesystem::weakly_canonical(folder, error);
  return name_hash((error ? std::filesystem::absolute(folder, error) : resolved).string());
}

// A name in the abstract namespace: it starts with a zero byte and vanishes with its last holder.
struct SocketAddress {
  sockaddr_un address{};
  socklen_t length = 0;
};

SocketAddress present_address(const std::filesystem::path& folder) {
  char name[64];
  int written = std::snprintf(name, sizeof name, "corvane-%u-%016llx", static_cast<unsigned>(::getuid()),
                              static_cast<unsigned long long>(folder_hash(folder)));
  SocketAddress socket_address;
  socket_address.address.sun_family = AF_UNIX;
  std::memcpy(socket_address.address.sun_path + 1, name, static_cast<std::size_t>(written));
  socket_address.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + written);
  return socket_address;
}

}  // namespace

std::expected<FolderLock, FolderLockError> lock_data_folder(const std::filesystem::path& folder) {
  UniqueFd file(::open((folder / kLockFileName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!file) return std::unexpected(FolderLockError{false, system_error_text(errno)});
  if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
    int error = errno;
    return std::unexpected(FolderLockError{error == EWOULDBLOCK, system_error_text(error)});
  }
  return FolderLock{std::move(file)};
}

bool PresentRequests::take() {
  UniqueFd connection(::accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC));
  if (!connection) return false;
  ucred peer{};
  socklen_t length = sizeof peer;
  if (::getsockopt(connection.get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) return false;
  if (peer.uid != ::getuid()) return false;
  (void)::send(connection.get(), &kShown, 1, MSG_NOSIGNAL);
  return true;
}

void PresentRequests::stop() { socket_ = UniqueFd(); }

std::expected<PresentRequests, std::string> listen_for_present_requests(const std::filesystem::path& folder) {
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listener) return std::unexpected(system_error_text(errno));
  auto address = present_address(folder);
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address.address), address.length) != 0 ||
      ::listen(listener.get(), 8) != 0)
    return std::unexpected(system_error_text(errno));
  return PresentRequests(std::move(listener));
}

bool ask_to_present(const std::filesystem::path& folder, std::chrono::steady_clock::time_point deadline) {
  // Not blocking: a queue of requests too long to join is no answer either.
  UniqueFd connection(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!connection) return false;
  auto address = present_address(folder);
  if (::connect(connection.get(), reinterpret_cast<const sockaddr*>(&address.address), address.length) != 0)
    return false;
  // A corvane busy with a command answers once it is done; a closing one refuses the request.
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd watched{connection.get(), POLLIN, 0};
    const int ready = ::poll(&watched, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char answer = 0;
    return ::recv(connection.get(), &answer, 1, 0) == 1 && answer == kShown;
  }
}

std::expected<FolderLock, FolderLockError> wait_for_data_folder(const std::filesystem::path& folder,
                                                                std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    auto lock = lock_data_folder(folder);
    if (lock || !lock.error().held_elsewhere) return lock;
    // One that had taken the folder but was not yet listening shows its window now.
    if (std::chrono::steady_clock::now() >= deadline || ask_to_present(folder, deadline)) return lock;
    std::this_thread::sleep_until(std::min(deadline, std::chrono::steady_clock::now() + kRetryInterval));
  }
}

}  // namespace platform
