#pragma once

namespace platform {

// A reader of our standard output that goes away must not end the program: writes
// then fail as errors instead of raising SIGPIPE.
void ignore_broken_pipes();

}  // namespace platform
