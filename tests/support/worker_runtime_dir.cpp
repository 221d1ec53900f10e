/*
 * Makes one folder on the first call and returns that same path ever after.
 */
#include "worker_runtime_dir.h"

#include "temp_dir.h"

namespace testing_support {

const std::filesystem::path& worker_runtime_dir() {
  static const TempDir folder;
  return folder.path();
}

}  // namespace testing_support
