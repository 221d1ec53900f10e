#include "platform/signals.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

namespace {

void note_signal(int) {}

// In a child of its own, so that this process's dispositions stay as they are: the child sets
// one, asks, and exits with 1 for ignored, 0 for not, plus 2 when asking changed what it had set.
int ask_in_a_child(int signal, void (*disposition)(int)) {
  const pid_t child = ::fork();
  if (child == 0) {
    struct sigaction set {};
    set.sa_handler = disposition;
    ::sigaction(signal, &set, nullptr);
    const bool ignored = platform::is_ignored(signal);
    struct sigaction after {};
    ::sigaction(signal, nullptr, &after);
    ::_exit((ignored ? 1 : 0) | (after.sa_handler == disposition ? 0 : 2));
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(SignalsTest, OnlyAnIgnoredSignalReadsAsIgnoredAndReadingLeavesItAsItWas) {
  struct Case {
    const char* name;
    int signal;
    void (*disposition)(int);
    int answer;
  };
  const Case cases[] = {
      {"hang-up ignored, as under nohup", SIGHUP, SIG_IGN, 1},
      {"interrupt ignored, as in a script's background job", SIGINT, SIG_IGN, 1},
      {"hang-up left to its default", SIGHUP, SIG_DFL, 0},
      {"interrupt left to its default", SIGINT, SIG_DFL, 0},
      {"interrupt with a handler", SIGINT, note_signal, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ask_in_a_child(c.signal, c.disposition), c.answer);
  }
}

}  // namespace
