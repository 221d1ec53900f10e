#pragma once

#include <string>
#include <string_view>

// The worker's standard output, read line by line by the desktop program. When it is gone (the reader closed
// its pipe) the line is dropped, and so is every later one, and a stop is requested: the run ends at its next
// account boundary.
namespace output {

// One line, its newline added, flushed at once.
void write_line(std::string line);

// A line that reaches the reader with the next flushed one.
void write_plain_line(std::string_view text);

// Makes a write to a closed pipe fail as an error rather than kill the process; the writers call it themselves.
void ignore_broken_pipe();

}  // namespace output
