#pragma once

#include <filesystem>
#include <optional>

namespace platform {

// GetModuleFileNameW(NULL): the full path of the running program, links not resolved further.
std::optional<std::filesystem::path> executable_path();

}  // namespace platform
