#include "platform/known_folders.h"

#include <cstdlib>
#include <string>

#include "common/utf8.h"

namespace platform {

namespace {

// A variable that is set and readable as text; the Windows side has no empty-means-unset rule for it.
std::optional<std::string> environment_text(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !utf8::is_valid(value)) return std::nullopt;
  return std::string(value);
}

// A Linux folder variable names a path, whose bytes need not be text; empty counts as unset.
std::optional<std::filesystem::path> environment_path(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) return std::nullopt;
  return std::filesystem::path(value);
}

std::optional<std::filesystem::path> xdg_folder(const char* variable, const char* below_home) {
  if (auto value = environment_path(variable)) return value;
  if (auto home = environment_path("HOME")) return *home / below_home;
  return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> roaming_app_data_dir() {
  if (auto value = environment_text("APPDATA")) return std::filesystem::path(*value);
  return xdg_folder("XDG_CONFIG_HOME", ".config");
}

std::optional<std::filesystem::path> local_app_data_dir() {
  if (auto value = environment_text("LOCALAPPDATA")) return std::filesystem::path(*value);
  return xdg_folder("XDG_DATA_HOME", ".local/share");
}

}  // namespace platform
