/*
 * Gives the program's data folder, Corvane under the roaming application-data folder, else under
 * the working directory or ".", creating it and ignoring any creation error.
 */
#include "database/app_data_dir.h"

#include <system_error>

#include "platform/known_folders.h"

namespace {

std::filesystem::path data_base_dir() {
  if (auto roaming = platform::roaming_app_data_dir()) return *roaming;
  std::error_code error;
  auto working = std::filesystem::current_path(error);
  if (error) return ".";
  return working;
}

}  // namespace

std::filesystem::path app_data_dir() {
  auto folder = data_base_dir() / "Corvane";
  std::error_code ignored;
  std::filesystem::create_directories(folder, ignored);
  return folder;
}
