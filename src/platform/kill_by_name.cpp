/*
 * Force-ends processes by exact name by running pkill found on PATH, with its output piped and
 * thrown away. Standard error is drained on a helper thread while standard output is drained here,
 * so pkill never stalls on a full pipe; pkill is then waited for. A missing pkill or a failed
 * start just returns.
 */
#include "platform/kill_by_name.h"

#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>

#include "platform/process.h"

namespace platform {

namespace {

// Tries each PATH entry in order and returns the first executable regular file. For example, PATH
// "/usr/bin::/bin" tries /usr/bin/pkill, ./pkill, then /bin/pkill. It gives nullopt when PATH is
// unset or nothing matches.
std::optional<std::filesystem::path> find_on_path(const std::string& program) {
  const char* search_path = std::getenv("PATH");
  if (!search_path) return std::nullopt;
  std::string_view folders(search_path);
  while (!folders.empty()) {
    auto separator = folders.find(':');
    auto folder = folders.substr(0, separator);
    // An empty entry names the working folder, as in the shell's own search.
    std::filesystem::path candidate = std::filesystem::path(folder.empty() ? "." : std::string(folder)) / program;
    std::error_code error;
    if (std::filesystem::is_regular_file(candidate, error) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (separator == std::string_view::npos) break;
    folders.remove_prefix(separator + 1);
  }
  return std::nullopt;
}

// Takes the pipe by value, so the pipe is closed on return, whether the stream ended or a read
// failed.
void discard_until_end(ReadPipe pipe) {
  std::array<char, 4096> buffer;
  for (;;) {
    auto count = pipe.read(buffer);
    if (!count || *count == 0) return;
  }
}

}  // namespace

void force_end_by_image_name(const std::string& image_name) {
  auto pkill = find_on_path("pkill");
  if (!pkill) return;
  auto child = start_process(*pkill, {"-KILL", "-x", image_name}, ChildStreams::piped);
  if (!child) return;
  auto output = child->take_stdout();
  auto errors = child->take_stderr();
  std::thread error_drain;
  try {
    if (errors) error_drain = std::thread(discard_until_end, std::move(*errors));
  } catch (const std::system_error&) {
    // pkill writes a line or two at most; reading the streams one after the other is enough then.
  }
  if (output) discard_until_end(std::move(*output));
  // When no thread could start, standard error is drained only after standard output has ended.
  if (error_drain.joinable())
    error_drain.join();
  else if (errors)
    discard_until_end(std::move(*errors));
  (void)child->wait();
}

}  // namespace platform
