#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>

#include "platform/unique_fd.h"

// One corvane per data folder: two on one folder would run two workers on the same accounts.
namespace platform {

struct FolderLockError {
  // Another program holds the lock; otherwise it could not be taken at all.
  bool held_elsewhere = false;
  std::string text;
};

// Held for as long as it lives; no child of ours ever holds it too.
struct FolderLock {
  UniqueFd file;
};

// flock(LOCK_EX | LOCK_NB) on the file ".corvane.lock" in the folder, opened O_CLOEXEC.
// Windows: CreateMutexW named from a hash of the folder, held elsewhere on ERROR_ALREADY_EXISTS.
std::expected<FolderLock, FolderLockError> lock_data_folder(const std::filesystem::path& folder);

// Where the corvane that holds a data folder hears that another start wants its window shown.
class PresentRequests {
 public:
  explicit PresentRequests(UniqueFd socket) : socket_(std::move(socket)) {}

  // Readable while a request waits, for the event loop to watch.
  int fd() const { return socket_.get(); }

  // Takes one waiting request: true when it came from a program of our own user, who is then told
  // that the window is shown, as the caller does next.
  bool take();

  // From the start of a close: no request is taken any more, and the waiting ones are refused, so
  // that their starts wait for the folder instead (Windows: the closing window is hidden first).
  void stop();

 private:
  UniqueFd socket_;
};

// A Unix socket in the abstract namespace, named from our user id and a hash of the folder.
// Windows: nothing to listen on; the other start finds the window itself.
std::expected<PresentRequests, std::string> listen_for_present_requests(const std::filesystem::path& folder);

// Asks the corvane on that folder to show its window, and waits until the deadline for it to say it
// did: false when none listens, when it is closing, or when it did not answer in time.
// Windows: FindWindowW for the window, false when IsWindowVisible says it is hidden,
// AllowSetForegroundWindow for its process, SetForegroundWindow.
bool ask_to_present(const std::filesystem::path& folder, std::chrono::steady_clock::time_point deadline);

// For a start that found the folder held by a corvane that did not show its window: the folder once
// that one has ended, held_elsewhere when it shows its window after all (it had only just started) or
// still holds the folder at the deadline. Windows: WaitForSingleObject on the mutex, up to the
// deadline, an abandoned one taken too.
std::expected<FolderLock, FolderLockError> wait_for_data_folder(const std::filesystem::path& folder,
                                                                std::chrono::steady_clock::time_point deadline);

}  // namespace platform
