#include "commands/worker_lookup.h"

#include <dirent.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <system_error>
#include <vector>

#include "database/app_data_dir.h"
#include "lang/lang.h"
#include "platform/executable_path.h"

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kWorkerFileName = "brantel";
constexpr unsigned kProgramFolderDepth = 5;
constexpr unsigned kParentFolderDepth = 4;

// Any kind of entry counts, as long as its attributes can be read through links.
bool entry_exists(const fs::path& path) {
  std::error_code error;
  return fs::exists(path, error);
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Only ASCII letters fold; a name that matches is ASCII and so valid text.
bool is_worker_name(const std::string& name) {
  if (name.size() != kWorkerFileName.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i)
    if (ascii_lower(name[i]) != kWorkerFileName[i]) return false;
  return true;
}

std::optional<fs::path> parent_folder(const fs::path& folder) {
  fs::path parent = folder.parent_path();
  if (parent.empty() || parent == folder) return std::nullopt;
  return parent;
}

std::vector<fs::path> worker_candidates(const fs::path& program_folder) {
  const fs::path name{kWorkerFileName};
  const fs::path& p = program_folder;
  std::vector<fs::path> candidates = {
      p / name,
      p / "resources" / name,
      p / "_up_" / "dist" / name,
      p / "_up_" / "release" / name,
      p / "_up_" / name,
      p / "resources" / "_up_" / "dist" / name,
      p / "resources" / "_up_" / "release" / name,
      p / "release" / name,
      p / "dist" / name,
  };
  if (auto q = parent_folder(p)) {
    candidates.push_back(*q / name);
    candidates.push_back(*q / "resources" / name);
    candidates.push_back(*q / "_up_" / "dist" / name);
    candidates.push_back(*q / "_up_" / "release" / name);
  }
  return candidates;
}

std::optional<fs::path> program_folder() {
  auto executable = platform::executable_path();
  if (!executable) return std::nullopt;
  fs::path folder = executable->parent_path();
  if (folder.empty()) return std::nullopt;
  return folder;
}

// A path shown to the user: bytes that are not UTF-8 become U+FFFD.
std::string display_text(const fs::path& path) {
  using Json = nlohmann::json;
  std::string quoted = Json(path.native()).dump(-1, ' ', false, Json::error_handler_t::replace);
  return Json::parse(quoted).get<std::string>();
}

// The entries of a folder in the file system's order, or absent when it cannot be listed. A
// read that fails skips what it could not read and the listing goes on; only a run of
// failures ends it, so a folder that fails for good cannot hold the search.
std::optional<std::vector<fs::path>> folder_entries(const fs::path& folder) {
  constexpr int kMaxFailedReads = 8;
  DIR* listing = ::opendir(folder.c_str());
  if (!listing) return std::nullopt;
  std::vector<fs::path> entries;
  for (int failures = 0; failures < kMaxFailedReads;) {
    errno = 0;
    const dirent* entry = ::readdir(listing);
    if (!entry) {
      if (errno == 0) break;
      ++failures;
      continue;
    }
    failures = 0;
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") entries.push_back(folder / name);
  }
  ::closedir(listing);
  return entries;
}

}  // namespace

std::optional<fs::path> search_worker_executable(const fs::path& folder, unsigned depth) {
  if (depth == 0) return std::nullopt;
  std::error_code error;
  fs::file_status attributes = fs::status(folder, error);
  if (error || !fs::exists(attributes)) return std::nullopt;
  fs::path direct = folder / kWorkerFileName;
  if (entry_exists(direct)) return direct;
  auto entries = folder_entries(folder);
  if (!entries) return std::nullopt;
  for (const auto& entry : *entries) {
    std::error_code entry_error;
    fs::file_status status = fs::status(entry, entry_error);
    if (entry_error) continue;
    if (fs::is_regular_file(status)) {
      if (is_worker_name(entry.filename().native())) return entry;
    } else if (fs::is_directory(status)) {
      if (auto found = search_worker_executable(entry, depth - 1)) return found;
    }
  }
  return std::nullopt;
}

std::optional<fs::path> find_worker_executable_from(const fs::path& program_folder) {
  for (const auto& candidate : worker_candidates(program_folder))
    if (entry_exists(candidate)) return candidate;
  if (auto found = search_worker_executable(program_folder, kProgramFolderDepth)) return found;
  if (auto parent = parent_folder(program_folder)) return search_worker_executable(*parent, kParentFolderDepth);
  return std::nullopt;
}

std::optional<fs::path> find_worker_executable() {
  auto folder = program_folder();
  if (!folder) return std::nullopt;
  return find_worker_executable_from(*folder);
}

std::string worker_not_found_message() {
  auto folder = program_folder();
  if (!folder) return get_backend_message("brantel_not_found");
  return get_backend_message("brantel_not_found_reinstall") + " Current directory: " + display_text(*folder);
}

// Passed to the worker as an argument, so the path's own bytes, not a display form.
std::string worker_database_path() { return (app_data_dir() / "brantel.db").string(); }
