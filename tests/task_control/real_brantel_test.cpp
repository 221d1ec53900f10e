#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include "commands/task_commands.h"
#include "commands/worker_lookup.h"
#include "task_fixture.h"

namespace {

bool debug_port_answers() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(9222);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

// The built brantel sits in resources/ beside this test program, where the lookup finds it.
TEST(RealBrantelTest, ACheckAgainstAClosedEndpointGivesTheWorkersFailureResult) {
  // The worker's connection attempt must fail for this test to mean anything, so a listener on the
  // port skips the test rather than failing it.
  if (debug_port_answers()) GTEST_SKIP() << "something listens on 127.0.0.1:9222; the endpoint must be closed";
  testing_support::TempDir dir;
  ::setenv("APPDATA", dir.path().c_str(), 1);
  // The lookup runs after APPDATA is set, and the path it finds must be the same file as the
  // build's BRANTEL_EXE.
  auto worker = find_worker_executable();
  ASSERT_TRUE(worker.has_value());
  EXPECT_TRUE(std::filesystem::equivalent(*worker, BRANTEL_EXE));

  Guarded<Database> db{task_testing::open_database(worker_database_path())};
  WorkerSlot workers;
  task_testing::EventRecorder recorder;
  // The five numbers are months, minimum and maximum delay, batch size and rest minutes, in the
  // order the checker command-line case shows; a worker hanging past 120 seconds ends the whole
  // test process.
  auto result = task_testing::within(std::chrono::seconds(120),
                                     [&] { return run_checker(db, workers, recorder.sink(), 6, 5, 10, 50, 15); });
  ::unsetenv("APPDATA");

  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_FALSE(result->success);
  EXPECT_EQ(result->count, 0);
  EXPECT_EQ(result->inserted, 0);
  EXPECT_FALSE(result->message.empty());

  auto events = recorder.events();
  // Exactly five events: language log, connecting log, error log, result, then task-ended, whose
  // id is 1 because this is the first claim on a fresh WorkerSlot.
  ASSERT_EQ(events.size(), 5u);
  std::vector<nlohmann::json> payloads;
  for (const auto& event : events) payloads.push_back(nlohmann::json::parse(event.payload));
  EXPECT_EQ(events[0].name, "checker-log");
  EXPECT_TRUE(payloads[0]["message"].get<std::string>().starts_with("Current language: "));
  EXPECT_EQ(events[1].name, "checker-log");
  EXPECT_EQ(payloads[1]["message"], "Connecting to Chrome browser...");
  EXPECT_EQ(events[2].name, "checker-log");
  // The error log repeats the returned message behind a fixed prefix, so it is checked against
  // result->message rather than a fixed text.
  EXPECT_EQ(payloads[2]["message"], "Check failed: " + result->message);
  EXPECT_EQ(payloads[2]["level"], "error");
  EXPECT_EQ(events[3].name, "checker-result");
  EXPECT_EQ(payloads[3]["success"], false);
  EXPECT_EQ(payloads[3]["message"], result->message);
  EXPECT_EQ(events[4].name, "task-ended");
  EXPECT_EQ(events[4].payload,
            nlohmann::ordered_json({{"id", 1}, {"command", "run_checker"}, {"result", *result}}).dump());
}

}  // namespace
