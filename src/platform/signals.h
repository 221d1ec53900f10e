#pragma once

namespace platform {

// A reader of our standard output that goes away must not end the program: writes
// then fail as errors instead of raising SIGPIPE.
void ignore_broken_pipes();

// Whether whoever started us left this signal ignored, as nohup does with SIGHUP and a script
// with its background jobs' SIGINT; read without changing it. Windows: a Ctrl-C ignored at start
// is the inherited flag of SetConsoleCtrlHandler(NULL, TRUE), which stays set when we add our
// handler, so there is nothing to read; a hang-up (CTRL_CLOSE_EVENT) cannot be ignored.
bool is_ignored(int signal);

}  // namespace platform
