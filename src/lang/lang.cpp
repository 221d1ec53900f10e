/*
 * Keeps one process-wide language configuration behind a mutex and fills it from files.
 * load_language_config tries the user file, then the shipped default file, then the built-in
 * content, which it writes and reads back. set_current_language re-reads the user file, changes
 * the code and writes it back, and swaps the held copy only after the write succeeds.
 * get_backend_message and get_current_language read the held copy under the same lock. While the
 * copy is empty they fall back to English texts and "en-US".
 */
#include "lang/lang.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <utility>

#include "platform/executable_path.h"
#include "platform/known_folders.h"
#include "platform/system_error.h"

namespace {

// LANGUAGE_CONFIG: held only for one lookup or one replacement, never across file work.
struct LanguageConfigSlot {
  std::mutex mutex;
  std::optional<LanguageConfig> config;
};

// A function-local static is built on first use, so callers in other files never see it before its
// construction.
LanguageConfigSlot& LANGUAGE_CONFIG() {
  static LanguageConfigSlot slot;
  return slot;
}

// The lock covers only the move; file reading and writing happen before this call.
void replace_current_config(std::optional<LanguageConfig> config) {
  auto& slot = LANGUAGE_CONFIG();
  std::lock_guard held(slot.mutex);
  slot.config = std::move(config);
}

// Only a regular file is read: opening a FIFO would wait for a writer, and start-up with it.
std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
  // O_NONBLOCK makes opening a FIFO return at once instead of waiting. The S_ISREG check below
  // then rejects it.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat info {};
  std::string content;
  bool readable = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  char buffer[8192];
  while (readable) {
    ssize_t count = ::read(fd, buffer, sizeof buffer);
    if (count == 0) break;
    // An interrupted read is retried. Any other read error discards what was read so far, so a
    // partial text is never parsed.
    if (count < 0 && errno == EINTR) continue;
    if (count < 0)
      readable = false;
    else
      content.append(buffer, static_cast<std::size_t>(count));
  }
  ::close(fd);
  if (!readable) return std::nullopt;
  return content;
}

std::optional<LanguageConfig> read_language_file(const std::filesystem::path& path) {
  auto text = read_whole_file(path);
  if (!text) return std::nullopt;
  auto config = parse_language_config(*text);
  if (!config) return std::nullopt;
  return std::move(*config);
}

bool path_exists(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::exists(path, error);
}

std::expected<void, std::string> write_whole_file(const std::filesystem::path& path, const std::string& text) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) return std::unexpected(platform::system_error_text(errno));
  bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  // errno is saved before fclose can overwrite it.
  int write_error = errno;
  // fclose flushes buffered data, so its failure also counts as a write failure. The error from
  // fwrite is kept when fwrite had already failed.
  if (std::fclose(file) != 0 && written) {
    written = false;
    write_error = errno;
  }
  if (!written) return std::unexpected(platform::system_error_text(write_error));
  return {};
}

// Before the built-in content takes the place of an unusable user file, the file is kept under
// the first free name of "<file>.broken", "<file>.broken.1", ...; false when none could be taken.
bool keep_aside(const std::filesystem::path& user_file) {
  // Allows at most 100 names: ".broken" and then ".broken.1" through ".broken.99".
  constexpr int kNames = 100;
  for (int n = 0; n < kNames; ++n) {
    std::filesystem::path kept = user_file;
    kept += n == 0 ? std::string(".broken") : ".broken." + std::to_string(n);
    // RENAME_NOREPLACE makes checking and renaming a single step, so an earlier kept file is never
    // overwritten. EEXIST moves on to the next name, and any other error stops the search.
    if (::renameat2(AT_FDCWD, user_file.c_str(), AT_FDCWD, kept.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EEXIST) return false;
  }
  return false;
}

// Errors are ignored. copy_file with default options fails when the target already exists.
void copy_to_user_file(const std::filesystem::path& default_file, const std::filesystem::path& user_file) {
  std::error_code error;
  std::filesystem::create_directories(user_file.parent_path(), error);
  if (error) return;
  std::filesystem::copy_file(default_file, user_file, error);
}

}  // namespace

std::filesystem::path lang_config_path() {
  auto base = platform::local_app_data_dir();
  if (!base) base = platform::roaming_app_data_dir();
  // Falls back to the working folder when neither application data folder is known.
  return base.value_or(".") / ".brantel" / "lang_config.json";
}

std::filesystem::path find_default_language_file(const std::optional<std::filesystem::path>& program_path) {
  const std::filesystem::path fallback = std::filesystem::path("lang") / "config.json";
  if (!program_path || !program_path->has_parent_path()) return fallback;
  auto program_folder = program_path->parent_path();
  std::vector<std::filesystem::path> candidates = {program_folder / "_up_" / "lang" / "config.json"};
  // The second test stops at the root, whose parent is itself. For a program at /opt/app/bin/x,
  // the search order is /opt/app/bin/_up_, /opt/app/resources/_up_, /opt/app, /opt/app/resources
  // and then /opt/app/bin, each followed by lang/config.json.
  if (program_folder.has_parent_path() && program_folder.parent_path() != program_folder) {
    auto parent = program_folder.parent_path();
    candidates.push_back(parent / "resources" / "_up_" / "lang" / "config.json");
    candidates.push_back(parent / "lang" / "config.json");
    candidates.push_back(parent / "resources" / "lang" / "config.json");
  }
  candidates.push_back(program_folder / "lang" / "config.json");
  for (const auto& candidate : candidates)
    if (path_exists(candidate)) return candidate;
  return fallback;
}

void load_language_config() { load_language_config(find_default_language_file(platform::executable_path())); }

void load_language_config(const std::filesystem::path& default_file) {
  auto user_file = lang_config_path();
  std::optional<LanguageConfig> config;
  bool user_file_exists = path_exists(user_file);
  if (user_file_exists) config = read_language_file(user_file);
  // The default file is also read when a user file exists but cannot be read or parsed. In that
  // case nothing is copied, since the user file is left in place.
  if (!config && path_exists(default_file)) {
    config = read_language_file(default_file);
    if (config && !user_file_exists) copy_to_user_file(default_file, user_file);
  }
  if (!config) {
    // Never at the cost of the user's own file: when it cannot be kept, it stays as it is.
    if (!user_file_exists || keep_aside(user_file)) write_default_language_config(user_file);
    // The written file is read back rather than using the built-in value directly. If writing
    // failed, config stays empty and the getters fall back to English.
    if (path_exists(user_file)) config = read_language_file(user_file);
  }
  replace_current_config(std::move(config));
}

std::expected<void, std::string> set_current_language(const std::string& code) {
  auto user_file = lang_config_path();
  // This creates the user file with built-in content when it is missing, so switching works even
  // before any load.
  if (!path_exists(user_file)) write_default_language_config(user_file);
  auto config = path_exists(user_file) ? read_language_file(user_file) : std::nullopt;
  if (!config) return std::unexpected(std::string("Config file not found"));
  if (!config->languages.contains(code)) return std::unexpected("Language " + code + " not supported");
  config->current_language = code;
  auto text = language_config_to_json(*config);
  if (!text) return std::unexpected("Failed to serialize config: " + text.error());
  if (auto written = write_whole_file(user_file, *text); !written)
    return std::unexpected("Failed to write config: " + written.error());
  // Reached only after the write succeeded, so the held copy and the file agree.
  replace_current_config(std::move(config));
  return {};
}

std::string get_backend_message(std::string_view key) {
  static const BackendMessages english;
  auto& slot = LANGUAGE_CONFIG();
  std::lock_guard held(slot.mutex);
  const BackendMessages* messages = &english;
  if (slot.config) {
    // When current_language has no entry in languages, the built-in English texts are used.
    auto entry = slot.config->languages.find(slot.config->current_language);
    if (entry != slot.config->languages.end()) messages = &entry->second.backend_messages;
  }
  const std::string* text = find_backend_message(*messages, key);
  // An unknown key comes back as the key itself, so callers always get some text.
  return text ? *text : std::string(key);
}

std::string get_current_language() {
  auto& slot = LANGUAGE_CONFIG();
  std::lock_guard held(slot.mutex);
  return slot.config ? slot.config->current_language : std::string("en-US");
}
