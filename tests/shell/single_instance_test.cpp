#include "platform/single_instance.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "platform/process.h"
#include "temp_dir.h"

namespace {

using testing_support::TempDir;

class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(folder);
    std::filesystem::create_directories(other_folder);
    std::filesystem::create_directory_symlink(folder, root / "link");
  }

  TempDir root;
  std::filesystem::path folder = root / "Corvane";
  std::filesystem::path other_folder = root / "Other" / "Corvane";
  // The same folder, named through a link and with a detour.
  std::filesystem::path same_folder_otherwise = root / "link" / ".." / "link";
};

TEST_F(SingleInstanceTest, OneHolderPerFolderUntilItLetsGo) {
  std::optional<platform::FolderLock> first;
  {
    auto taken = platform::lock_data_folder(folder);
    ASSERT_TRUE(taken.has_value()) << taken.error().text;
    first = std::move(*taken);
  }
  struct Case {
    const char* name;
    std::filesystem::path folder;
    bool held_elsewhere;
  };
  const Case cases[] = {
      {"the same folder", folder, true},
      {"the same folder named otherwise", same_folder_otherwise, true},
      {"another folder", other_folder, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto second = platform::lock_data_folder(c.folder);
    EXPECT_EQ(!second && second.error().held_elsewhere, c.held_elsewhere);
    EXPECT_EQ(second.has_value(), !c.held_elsewhere);
  }
  first.reset();
  EXPECT_TRUE(platform::lock_data_folder(folder).has_value()) << "a holder that went lets the next one in";
}

TEST_F(SingleInstanceTest, AFolderWithoutRoomForTheLockIsNoOtherHolder) {
  auto taken = platform::lock_data_folder(root / "missing");
  ASSERT_FALSE(taken.has_value());
  EXPECT_FALSE(taken.error().held_elsewhere);
  EXPECT_EQ(taken.error().text, "No such file or directory (os error 2)");
}

TEST_F(SingleInstanceTest, NeitherTheLockNorTheListenerReachesAChild) {
  std::optional<platform::FolderLock> lock;
  std::optional<platform::PresentRequests> requests;
  {
    auto taken = platform::lock_data_folder(folder);
    ASSERT_TRUE(taken.has_value()) << taken.error().text;
    lock = std::move(*taken);
    auto listening = platform::listen_for_present_requests(folder);
    ASSERT_TRUE(listening.has_value()) << listening.error();
    requests = std::move(*listening);
  }
  // A child that outlives us, as a started browser does.
  auto child = platform::start_process("/bin/sh", {"-c", "exec sleep 30"}, platform::ChildStreams::inherited);
  ASSERT_TRUE(child.has_value()) << child.error();
  lock.reset();
  requests.reset();

  // For a moment after the start the child may still hold what it closes on exec; an inherited
  // handle would hold the folder for the child's whole 30 s.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  auto relocked = platform::lock_data_folder(folder);
  while (!relocked && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    relocked = platform::lock_data_folder(folder);
  }
  EXPECT_TRUE(relocked.has_value()) << relocked.error().text;
  auto relistening = platform::listen_for_present_requests(folder);
  while (!relistening && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    relistening = platform::listen_for_present_requests(folder);
  }
  EXPECT_TRUE(relistening.has_value()) << relistening.error();
  EXPECT_TRUE(child->kill().has_value());
  EXPECT_TRUE(child->wait().has_value());
}

bool request_waits(const platform::PresentRequests& requests) {
  pollfd watched{requests.fd(), POLLIN, 0};
  return ::poll(&watched, 1, 0) == 1;
}

TEST_F(SingleInstanceTest, ARequestReachesTheListenerOfItsFolderOnly) {
  auto requests = platform::listen_for_present_requests(folder);
  ASSERT_TRUE(requests.has_value()) << requests.error();
  EXPECT_FALSE(platform::listen_for_present_requests(same_folder_otherwise).has_value())
      << "one listener per folder, however it is named";

  EXPECT_FALSE(platform::ask_to_present(other_folder)) << "nobody listens for another folder";
  EXPECT_FALSE(request_waits(*requests));
  EXPECT_TRUE(platform::ask_to_present(same_folder_otherwise));
  EXPECT_TRUE(request_waits(*requests));
  EXPECT_TRUE(requests->take()) << "a request of our own user is taken";
  EXPECT_FALSE(requests->take()) << "nothing waits any more";
}

}  // namespace
