/*
 * Signals running workers by writing one-word control files into the per-user data folder, or by
 * deleting the pause file. Each public command names the file, the word and the message key for
 * failure; write_control_file joins the folder path, write_word writes the file, and failure_text
 * puts the localized message before the system error text.
 */
#include "commands/control_file_commands.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "common/protocol.h"
#include "database/app_data_dir.h"
#include "lang/lang.h"
#include "platform/system_error.h"

namespace {

std::string failure_text(const char* message_key, const std::string& system_text) {
  // Example: key stop_file_write_error with system text X gives the localized message for that
  // key, then ": ", then X.
  return get_backend_message(message_key) + ": " + system_text;
}

// Creates or truncates the file and leaves exactly the word in it, with no line break.
std::expected<void, std::string> write_word(const std::filesystem::path& path, std::string_view word) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) return std::unexpected(platform::system_error_text(errno));
  bool written = std::fwrite(word.data(), 1, word.size(), file) == word.size();
  // errno is saved before fclose, which could overwrite it with its own error.
  int write_error = errno;
  bool closed = std::fclose(file) == 0;
  // A failed write is reported ahead of a failed close, and the file is closed in either case.
  if (!written) return std::unexpected(platform::system_error_text(write_error));
  if (!closed) return std::unexpected(platform::system_error_text(errno));
  return {};
}

std::expected<void, std::string> write_control_file(std::string_view file_name, std::string_view word,
                                                    const char* error_key) {
  auto written = write_word(app_data_dir() / file_name, word);
  if (!written) return std::unexpected(failure_text(error_key, written.error()));
  return {};
}

}  // namespace

std::expected<void, std::string> stop_collector() {
  return write_control_file(protocol::kCollectorStopFile, protocol::kStopWord, "stop_file_write_error");
}

std::expected<void, std::string> stop_checker() {
  return write_control_file(protocol::kCheckerStopFile, protocol::kStopWord, "stop_file_write_error");
}

std::expected<void, std::string> pause_checker() {
  return write_control_file(protocol::kCheckerPauseFile, protocol::kPauseWord, "pause_file_write_error");
}

std::expected<void, std::string> resume_checker() {
  auto pause_file = app_data_dir() / protocol::kCheckerPauseFile;
  std::error_code error;
  auto status = std::filesystem::status(pause_file, error);
  // A missing pause file, or one whose status cannot be read, counts as nothing to resume and
  // succeeds.
  if (error || !std::filesystem::exists(status)) return {};
  std::filesystem::remove(pause_file, error);
  if (error) return std::unexpected(failure_text("pause_file_delete_error", platform::system_error_text(error)));
  return {};
}

std::expected<void, std::string> confirm_unfollow() {
  // confirm_unfollow and skip_unfollow write the same file with different words, so a later call
  // replaces the earlier answer.
  return write_control_file(protocol::kCheckerConfirmFile, protocol::kConfirmUnfollowWord, "confirm_file_write_error");
}

std::expected<void, std::string> skip_unfollow() {
  return write_control_file(protocol::kCheckerConfirmFile, protocol::kConfirmSkipWord, "confirm_file_write_error");
}
