#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "commands/guarded.h"
#include "platform/process.h"

struct AppState;

// The slot of the Chrome that start_chrome launched. Dropping a handle never ends the process.
using ChromeProcessSlot = Guarded<std::optional<platform::ChildProcess>>;

struct ChromeController {
  ChromeProcessSlot process;
};

inline constexpr const char* kChromeNotFoundText = "未找到 Chrome，请确保已安装 Chrome 浏览器";
inline constexpr const char* kChromeDataDirFailedText = "创建 Chrome 数据目录失败: ";
inline constexpr const char* kChromeStartFailedText = "启动 Chrome 失败: ";
inline constexpr const char* kChromeStopFailedText = "停止 Chrome 失败: ";

// Where Google Chrome, then Chromium, is installed, in the order they are tried.
std::vector<std::filesystem::path> chrome_paths();

// Whatever answers on 127.0.0.1:9222 counts, also a Chrome the user started himself.
bool is_debug_port_open();

// The first candidate that exists, following links; any kind of entry counts.
std::optional<std::filesystem::path> find_chrome_path(std::span<const std::filesystem::path> candidates);

// With the controller lock held by the caller.
std::expected<void, std::string> start_browser(ChromeProcessSlot& slot,
                                               std::span<const std::filesystem::path> candidates);
std::expected<void, std::string> stop_browser(ChromeProcessSlot& slot);

std::expected<void, std::string> start_chrome(AppState& state, std::span<const std::filesystem::path> candidates);
std::expected<void, std::string> stop_chrome(AppState& state);
std::expected<bool, std::string> is_chrome_running(AppState& state);
bool is_chrome_installed(std::span<const std::filesystem::path> candidates);
