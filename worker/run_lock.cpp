#include "run_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "common/name_hash.h"

namespace run_lock {
namespace {

std::string system_error_text(int error) { return std::system_category().message(error); }

std::string lock_file_name(std::string_view endpoint) {
  char name[32];
  std::snprintf(name, sizeof name, "run-%016llx.lock",
                static_cast<unsigned long long>(name_hash(endpoint_key(endpoint))));
  return name;
}

// The runtime folder serves when it is a folder of ours, as the session sets it up.
bool usable_runtime_dir(const std::filesystem::path& dir) {
  struct stat info {};
  return dir.is_absolute() && ::stat(dir.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid();
}

std::filesystem::path lock_folder(const Places& places) {
  if (places.runtime_dir && usable_runtime_dir(*places.runtime_dir)) return *places.runtime_dir / "brantel";
  return places.temp_dir / ("brantel-" + std::to_string(::geteuid()));
}

// Whoever could write in the folder could hold our locks, or plant links in place of them.
std::expected<void, std::string> own_folder(const std::filesystem::path& folder) {
  const std::string problem = "Cannot use the lock folder " + folder.string() + ": ";
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(problem + system_error_text(errno));
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0) return std::unexpected(problem + system_error_text(errno));
  if (S_ISLNK(info.st_mode)) return std::unexpected(problem + "it is a symbolic link");
  if (!S_ISDIR(info.st_mode)) return std::unexpected(problem + "it is not a folder");
  if (info.st_uid != ::geteuid())
    return std::unexpected(problem + "it belongs to another user (uid " + std::to_string(info.st_uid) + ")");
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) return std::unexpected(problem + "other users may write in it");
  return {};
}

}  // namespace

RunLock::~RunLock() {
  if (fd_ >= 0) ::close(fd_);
}

Places places_from_environment() {
  const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR");
  // Not TMPDIR: workers started with different ones must still find each other's locks.
  Places places{std::nullopt, "/tmp"};
  if (runtime_dir != nullptr && *runtime_dir != '\0') places.runtime_dir = runtime_dir;
  return places;
}

std::string endpoint_key(std::string_view endpoint) {
  std::string key(endpoint);
  while (key.ends_with('/')) key.pop_back();
  for (char& c : key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return key;
}

// Windows: a named mutex Local\brantel-run-<key> from CreateMutexW, taken by WaitForSingleObject(mutex, 0)
// (WAIT_ABANDONED, left by a run that died, counts as taken).
std::expected<RunLock, std::string> take(std::string_view endpoint, const Places& places) {
  const auto folder = lock_folder(places);
  if (auto owned = own_folder(folder); !owned) return std::unexpected(owned.error());
  const auto path = folder / lock_file_name(endpoint);
  // Close-on-exec: the lock is this process's, never a child's.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected("Cannot open the run lock " + path.string() + ": " + system_error_text(errno));
  RunLock lock(fd);
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return lock;
  const int error = errno;
  if (error == EWOULDBLOCK) {
    return std::unexpected("Another task is using the browser at " + std::string(endpoint) +
                           ": wait for it to end, or stop it, first");
  }
  return std::unexpected("Cannot take the run lock " + path.string() + ": " + system_error_text(error));
}

std::expected<RunLock, std::string> take(std::string_view endpoint) {
  return take(endpoint, places_from_environment());
}

}  // namespace run_lock
