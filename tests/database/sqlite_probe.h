#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// A second connection of the test's own, to set up and inspect a database file behind the
// back of the code under test. Values read as text; NULL reads as absent.
using ProbeRow = std::vector<std::optional<std::string>>;

std::vector<ProbeRow> probe_query(const std::filesystem::path& file, const std::string& sql);
void probe_exec(const std::filesystem::path& file, const std::string& sql);
