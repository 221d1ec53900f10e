#pragma once

#include <filesystem>
#include <optional>
#include <string>

// The worker's executable, looked for beside the running program and below its folder and
// the folder above; nothing is cached.
std::optional<std::filesystem::path> find_worker_executable();

// The same lookup for a given program folder.
std::optional<std::filesystem::path> find_worker_executable_from(const std::filesystem::path& program_folder);

// The worker in folder or in its sub-folders down to depth - 1 levels below it.
std::optional<std::filesystem::path> search_worker_executable(const std::filesystem::path& folder, unsigned depth);

// The localized failure text of a task when no worker was found.
std::string worker_not_found_message();

// The database file handed to the worker, the one the desktop program opens.
std::string worker_database_path();
