#pragma once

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

  // Takes one waiting request: true when it came from a program of our own user.
  bool take();

 private:
  UniqueFd socket_;
};

// A Unix socket in the abstract namespace, named from our user id and a hash of the folder.
// Windows: nothing to listen on; the other start finds the window itself.
std::expected<PresentRequests, std::string> listen_for_present_requests(const std::filesystem::path& folder);

// Asks the corvane on that folder to show its window; false when none listens.
// Windows: FindWindowW for the window, AllowSetForegroundWindow for its process, SetForegroundWindow.
bool ask_to_present(const std::filesystem::path& folder);

}  // namespace platform
