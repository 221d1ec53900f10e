#pragma once

#include <filesystem>

namespace testing_support {

// The worker keeps its one-run-per-browser locks under XDG_RUNTIME_DIR. Tests run side by side, those of other
// checkouts too, and many point at the same endpoint where nothing listens; so the helpers that start brantel
// give it this folder, one per test process, shared by every worker that one test starts.
const std::filesystem::path& worker_runtime_dir();

}  // namespace testing_support
