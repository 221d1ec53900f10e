#include "control_files.h"

#include <fstream>
#include <iterator>
#include <string_view>

#include "common/protocol.h"

namespace control_files {
namespace {

std::string_view trimmed(std::string_view text) {
  constexpr std::string_view kWhiteSpace = " \t\n\v\f\r\x1c\x1d\x1e\x1f";
  const auto first = text.find_first_not_of(kWhiteSpace);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kWhiteSpace);
  return text.substr(first, last - first + 1);
}

// A file that is missing or cannot be read holds no word. Only plain files are read: a folder makes the
// stream throw, and a pipe of that name would block the run.
bool file_holds_word(const std::filesystem::path& path, std::string_view word) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error)) return false;
  try {
    std::ifstream file(path, std::ios::binary);
    if (!file) return false;
    std::string content{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    return !file.bad() && trimmed(content) == word;
  } catch (const std::exception&) {
    return false;
  }
}

// The desktop program only ever writes plain files here; a folder of that name is not ours to remove.
void remove_control_file(const std::filesystem::path& path) {
  std::error_code error;
  if (std::filesystem::is_directory(std::filesystem::symlink_status(path, error))) return;
  std::filesystem::remove(path, error);
}

}  // namespace

ControlFiles control_files_for(const std::string& db_path) {
  const auto folder = std::filesystem::path(db_path).parent_path();
  return {folder / protocol::kCheckerPauseFile, folder / protocol::kCheckerConfirmFile,
          folder / protocol::kCheckerStopFile};
}

bool should_stop(const ControlFiles& files) { return file_holds_word(files.stop, protocol::kStopWord); }
bool should_pause(const ControlFiles& files) { return file_holds_word(files.pause, protocol::kPauseWord); }
void clear_pause(const ControlFiles& files) { remove_control_file(files.pause); }
void clear_confirm(const ControlFiles& files) { remove_control_file(files.confirm); }
void clear_stop(const ControlFiles& files) { remove_control_file(files.stop); }

std::optional<std::filesystem::path> collector_stop_file_for(const std::string& db_path) {
  if (db_path.empty()) return std::nullopt;
  return std::filesystem::path(db_path).parent_path() / protocol::kCollectorStopFile;
}

bool is_stopped(const std::filesystem::path& stop_file) {
  std::error_code ignored;
  return std::filesystem::exists(stop_file, ignored);
}

void clear_stop(const std::filesystem::path& stop_file) {
  std::error_code ignored;
  std::filesystem::remove(stop_file, ignored);
}

}  // namespace control_files
