#include "platform/known_folders.h"

#include <iconv.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

namespace platform {

namespace {

// glibc's UTF-8 decoder rejects overlong forms, surrogates and truncated sequences; only its
// UTF-32 encoder rejects code points above U+10FFFF, which a UTF-8 to UTF-8 pass lets through.
bool is_valid_utf8(const std::string& text) {
  iconv_t converter = iconv_open("UTF-32LE", "UTF-8");
  if (converter == reinterpret_cast<iconv_t>(-1)) return false;
  std::string input = text;
  std::vector<char> output(4 * input.size() + 4);
  char* in = input.data();
  size_t in_left = input.size();
  bool valid = true;
  while (in_left > 0 && valid) {
    char* out = output.data();
    size_t out_left = output.size();
    if (iconv(converter, &in, &in_left, &out, &out_left) == static_cast<size_t>(-1) && errno != E2BIG) valid = false;
  }
  iconv_close(converter);
  return valid;
}

// A variable that is set and readable as text; the Windows side has no empty-means-unset rule for it.
std::optional<std::string> environment_text(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !is_valid_utf8(value)) return std::nullopt;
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
