#include "output.h"

#include <csignal>
#include <iostream>

#include "stop_request.h"

namespace output {
namespace {

// Set once a line could not be written; every later line is dropped.
bool output_lost = false;

void lose_output() {
  output_lost = true;
  stop_request::request();
  std::cerr << "brantel: standard output is closed, stopping at the next account" << std::endl;
}

}  // namespace

void write_line(std::string line) {
  if (output_lost) return;
  ignore_broken_pipe();
  line += '\n';
  std::cout << line;
  std::cout.flush();
  if (!std::cout) lose_output();
}

void write_plain_line(std::string_view text) {
  if (output_lost) return;
  ignore_broken_pipe();
  std::cout << text << '\n';
}

void ignore_broken_pipe() {
  // Windows: a write to a closed pipe already fails with ERROR_NO_DATA instead of raising a signal.
  static const bool ignored = std::signal(SIGPIPE, SIG_IGN) != SIG_ERR;
  (void)ignored;
}

}  // namespace output
