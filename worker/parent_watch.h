#pragma once

// The desktop program that started a worker may end without a word (killed, crashed) while the worker waits
// out a rest of an hour. When the environment asks for it, the worker watches its standard input, a pipe that
// the desktop program holds open and never writes: its end means the program is gone, and the run stops as on
// SIGTERM. A worker started from a shell is left alone, whatever its standard input is.
namespace parent_watch {

void start_if_asked();

}  // namespace parent_watch
