#pragma once

#include <filesystem>

// The per-user data folder "Corvane", created (with its parents) on every call; a failure to
// create it is left for the first file operation inside it to report.
std::filesystem::path app_data_dir();
