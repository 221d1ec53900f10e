#pragma once

#include <expected>
#include <string>

// The commands that stop, pause and resume a running worker through its control files in the
// per-user data folder. They take no lock: the file system is the only coordination.
std::expected<void, std::string> stop_collector();
std::expected<void, std::string> stop_checker();
std::expected<void, std::string> pause_checker();
// No pause file is no error: there is nothing to resume.
std::expected<void, std::string> resume_checker();
std::expected<void, std::string> confirm_unfollow();
std::expected<void, std::string> skip_unfollow();
