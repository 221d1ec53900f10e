#pragma once

#include <string>

namespace platform {

// taskkill /F /IM NAME: force-ends every process of that image name that the user may end,
// through "pkill -KILL -x NAME" found on PATH. Waits for it to end; its output is thrown
// away, and whether it ran at all does not matter to the caller.
void force_end_by_image_name(const std::string& image_name);

}  // namespace platform
