/*
 * Starts and stops a Chrome with remote debugging on a local port, and reports whether one answers
 * there or is installed. The AppState-level commands take the controller lock and hand its process
 * slot to start_browser or stop_browser. start_browser probes the debug port first; if nothing
 * answers, it ends running browsers by name, waits, launches from the first existing candidate
 * with a profile in the per-user data folder, and stores the handle in the slot.
 */
#include "commands/browser_control.h"

#include <chrono>
#include <system_error>
#include <thread>

#include "commands/app_state.h"
#include "database/database.h"
#include "platform/kill_by_name.h"
#include "platform/system_error.h"
#include "platform/tcp_probe.h"

namespace {

constexpr const char* kDebugAddress = "127.0.0.1";
constexpr std::uint16_t kDebugPort = 9222;
// Gives the ended processes time to exit before a new instance is launched with the same profile
// folder.
constexpr auto kWaitAfterKill = std::chrono::seconds(2);
// The process names of Google Chrome and of Chromium, the two browsers the candidates name.
constexpr std::array<const char*, 2> kChromeImageNames = {"chrome", "chromium"};

std::vector<std::string> chrome_arguments(const std::filesystem::path& profile_folder) {
  // The port here must match kDebugPort, since is_debug_port_open is how a running Chrome is
  // detected.
  return {"--remote-debugging-port=9222", "--user-data-dir=" + profile_folder.string()};
}

// A group of its own, so that a Ctrl-C or hang-up of our terminal leaves the user's browser running.
platform::ChildOptions chrome_options() {
  platform::ChildOptions options;
  options.own_process_group = true;
  return options;
}

}  // namespace

std::vector<std::filesystem::path> chrome_paths() {
  return {"/usr/bin/google-chrome-stable", "/usr/bin/google-chrome", "/opt/google/chrome/chrome", "/usr/bin/chromium"};
}

bool is_debug_port_open() { return platform::can_connect_tcp(kDebugAddress, kDebugPort); }

std::optional<std::filesystem::path> find_chrome_path(std::span<const std::filesystem::path> candidates) {
  for (const auto& candidate : candidates) {
    std::error_code error;
    if (std::filesystem::exists(candidate, error)) return candidate;
  }
  return std::nullopt;
}

std::expected<void, std::string> start_browser(ChromeProcessSlot& slot,
                                               std::span<const std::filesystem::path> candidates) {
  // An open debug port means a browser is already usable, so nothing is ended or launched and the
  // slot is left as it is.
  if (is_debug_port_open()) return {};

  // Runs only when the port is closed, and ends every process with either name, including browsers
  // the user opened himself.
  for (const char* image_name : kChromeImageNames) platform::force_end_by_image_name(image_name);
  std::this_thread::sleep_for(kWaitAfterKill);

  auto chrome = find_chrome_path(candidates);
  if (!chrome) return std::unexpected(std::string(kChromeNotFoundText));

  // The profile folder is created on every start; one that already exists is no error.
  auto profile_folder = app_data_dir() / "chrome_data";
  std::error_code error;
  std::filesystem::create_directories(profile_folder, error);
  if (error) return std::unexpected(kChromeDataDirFailedText + platform::system_error_text(error));

  auto started = platform::start_process(*chrome, chrome_arguments(profile_folder), chrome_options());
  if (!started) return std::unexpected(kChromeStartFailedText + started.error());

  // A poisoned slot drops the new handle here: that Chrome keeps running, unstored.
  auto held = slot.lock();
  if (!held) return std::unexpected(held.error());
  **held = std::move(*started);
  return {};
}

std::expected<void, std::string> stop_browser(ChromeProcessSlot& slot) {
  auto held = slot.lock();
  if (!held) return std::unexpected(held.error());
  // The slot is emptied before the kill, so even a failed kill leaves no handle stored and a
  // second stop does nothing.
  auto chrome = std::exchange(**held, std::nullopt);
  // Nothing stored is success: a Chrome known only by its port is left running.
  if (!chrome) return {};
  auto ended = chrome->kill();
  if (!ended) return std::unexpected(kChromeStopFailedText + ended.error());
  return {};
}

std::expected<void, std::string> start_chrome(AppState& state, std::span<const std::filesystem::path> candidates) {
  auto controller = state.chrome.lock();
  if (!controller) return std::unexpected(controller.error());
  return start_browser((*controller)->process, candidates);
}

std::expected<void, std::string> stop_chrome(AppState& state) {
  auto controller = state.chrome.lock();
  if (!controller) return std::unexpected(controller.error());
  return stop_browser((*controller)->process);
}

std::expected<bool, std::string> is_chrome_running(AppState& state) {
  auto controller = state.chrome.lock();
  if (!controller) return std::unexpected(controller.error());
  // The answer comes from the port alone, so it is true for a Chrome not in the slot and false for
  // a stored one that has stopped listening.
  return is_debug_port_open();
}

bool is_chrome_installed(std::span<const std::filesystem::path> candidates) {
  return find_chrome_path(candidates).has_value();
}
