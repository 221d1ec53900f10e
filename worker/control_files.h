#pragma once

#include <filesystem>
#include <optional>
#include <string>

// The files through which the desktop program stops and pauses a run, beside the database.
namespace control_files {

// The check's files: each counts only while it holds its word.
struct ControlFiles {
  std::filesystem::path pause;
  std::filesystem::path confirm;
  std::filesystem::path stop;
};

ControlFiles control_files_for(const std::string& db_path);
bool should_stop(const ControlFiles& files);
bool should_pause(const ControlFiles& files);
void clear_pause(const ControlFiles& files);
void clear_confirm(const ControlFiles& files);
void clear_stop(const ControlFiles& files);

// The collector's file: it stops the run as soon as it exists. None without a database path.
std::optional<std::filesystem::path> collector_stop_file_for(const std::string& db_path);
bool is_stopped(const std::filesystem::path& stop_file);
void clear_stop(const std::filesystem::path& stop_file);

}  // namespace control_files
