/*
 * Exercises the data-folder lock and the present-request channel. There is one lock holder per
 * folder however the path is spelled, and neither the lock nor the listener may leak into a
 * started child. A request reaches only its own folder's listener and is refused once that
 * listener stops. wait_for_data_folder gets the folder only when its holder lets go. The fixture
 * builds two folders and a symlink so one folder can be named two ways, and Holder runs a rival on
 * a thread that locks, optionally listens, and lets go after a set time.
 */
#include "platform/single_instance.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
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
    // The link points at folder, so a path through it reaches the same folder under a different
    // spelling.
    std::filesystem::create_directory_symlink(folder, root / "link");
  }

  TempDir root;
  std::filesystem::path folder = root / "Corvane";
  std::filesystem::path other_folder = root / "Other" / "Corvane";
  // The same folder, named through a link and with a detour.
  std::filesystem::path same_folder_otherwise = root / "link" / ".." / "link";
};

TEST_F(SingleInstanceTest, OneHolderPerFolderUntilItLetsGo) {
  // The lock is kept in an optional so the test can release it with reset at a chosen point.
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
    // This is true only for a failed attempt that is flagged as held, so a failure for any other
    // reason cannot pass for a held folder.
    EXPECT_EQ(!second && second.error().held_elsewhere, c.held_elsewhere);
    EXPECT_EQ(second.has_value(), !c.held_elsewhere);
  }
  // Dropping the FolderLock releases the folder.
  first.reset();
  EXPECT_TRUE(platform::lock_data_folder(folder).has_value()) << "a holder that went lets the next one in";
}

TEST_F(SingleInstanceTest, AFolderWithoutRoomForTheLockIsNoOtherHolder) {
  auto taken = platform::lock_data_folder(root / "missing");
  ASSERT_FALSE(taken.has_value());
  EXPECT_FALSE(taken.error().held_elsewhere);
  // The lock cannot be created in a folder that does not exist; the error text carries the OS
  // message with its error number.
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
  // Both are released in the parent while the child keeps running.
  lock.reset();
  requests.reset();

  // For a moment after the start the child may still hold what it closes on exec; an inherited
  // handle would hold the folder for the child's whole 30 s.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  // Both retry loops share one deadline, so the whole check takes at most about two seconds.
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
  // The child is ended and reaped so its sleep does not outlast the test.
  EXPECT_TRUE(child->kill().has_value());
  EXPECT_TRUE(child->wait().has_value());
}

// Tells whether a request is ready on the listener's descriptor, waiting up to within_ms; the
// default 0 checks without waiting.
bool request_waits(const platform::PresentRequests& requests, int within_ms = 0) {
  pollfd watched{requests.fd(), POLLIN, 0};
  return ::poll(&watched, 1, within_ms) == 1;
}

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Returns a deadline the given span from now.
Clock::time_point in(milliseconds span) { return Clock::now() + span; }

TEST_F(SingleInstanceTest, ARequestReachesTheListenerOfItsFolderOnly) {
  auto requests = platform::listen_for_present_requests(folder);
  ASSERT_TRUE(requests.has_value()) << requests.error();
  EXPECT_FALSE(platform::listen_for_present_requests(same_folder_otherwise).has_value())
      << "one listener per folder, however it is named";

  // The ask to another folder fails by its 200 ms deadline, and nothing lands on this listener.
  EXPECT_FALSE(platform::ask_to_present(other_folder, in(milliseconds(200)))) << "nobody listens for another folder";
  EXPECT_FALSE(request_waits(*requests));
  // The ask runs on another thread because it blocks until it is answered or its 10 s deadline
  // passes.
  auto asked = std::async(std::launch::async, [&] {
    return platform::ask_to_present(same_folder_otherwise, in(std::chrono::seconds(10)));
  });
  EXPECT_TRUE(request_waits(*requests, 5000));
  EXPECT_TRUE(requests->take()) << "a request of our own user is taken";
  EXPECT_TRUE(asked.get()) << "and told that the window is shown";
  EXPECT_FALSE(requests->take()) << "nothing waits any more";
}

// A closing corvane still holds its folder while it ends its worker, and no longer shows a window.
TEST_F(SingleInstanceTest, ARequestThatAClosingHolderLeavesWaitingIsNotAnsweredShown) {
  auto requests = platform::listen_for_present_requests(folder);
  ASSERT_TRUE(requests.has_value()) << requests.error();
  const auto started = Clock::now();
  auto asked =
      std::async(std::launch::async, [&] { return platform::ask_to_present(folder, in(std::chrono::seconds(20))); });
  ASSERT_TRUE(request_waits(*requests, 5000));
  // Stopping while a request waits must answer it with a refusal, rather than leave it to run to
  // its 20 s deadline.
  requests->stop();
  EXPECT_FALSE(asked.get());
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(10)) << "the refusal is heard before the deadline";
  EXPECT_FALSE(platform::ask_to_present(folder, in(milliseconds(200)))) << "a stopped listener hears nothing more";
}

// Stands in for another corvane on the folder: holds it, takes requests when told to, and lets go.
class Holder {
 public:
  // The constructor returns only after the thread has tried to lock, so the caller's attempt comes
  // after the holder's. thread_ is the last member, so mutex_, locked_, ready_ and done_ already
  // exist when the thread uses them.
  Holder(const std::filesystem::path& folder, bool listens, milliseconds listen_after, milliseconds lets_go_after)
      : thread_([=, this] { run(folder, listens, listen_after, lets_go_after); }) {
    std::unique_lock held(mutex_);
    locked_.wait(held, [this] { return ready_; });
  }
  // Setting done_ ends the loop within about 20 ms, and the folder is released as run returns.
  ~Holder() {
    done_ = true;
    thread_.join();
  }

 private:
  void run(const std::filesystem::path& folder, bool listens, milliseconds listen_after, milliseconds lets_go_after) {
    const auto start = Clock::now();
    auto lock = platform::lock_data_folder(folder);
    {
      // ready_ is set even when locking failed, so the constructor never waits forever.
      std::lock_guard held(mutex_);
      ready_ = true;
    }
    locked_.notify_all();
    if (!lock) return;
    std::optional<platform::PresentRequests> requests;
    // The lock is held until lets_go_after has passed or the destructor sets done_.
    while (!done_ && Clock::now() - start < lets_go_after) {
      // Listening starts once listen_after has passed and is retried each round until it succeeds.
      if (listens && !requests && Clock::now() - start >= listen_after) {
        auto listening = platform::listen_for_present_requests(folder);
        if (listening) requests = std::move(*listening);
      }
      // Each waiting request is taken, which tells the asker the window is shown; otherwise the
      // loop sleeps 20 ms.
      if (requests && request_waits(*requests, 20))
        (void)requests->take();
      else
        std::this_thread::sleep_for(milliseconds(20));
    }
  }

  std::mutex mutex_;
  std::condition_variable locked_;
  bool ready_ = false;
  // done_ is atomic because the test thread writes it while the worker reads it.
  std::atomic<bool> done_{false};
  std::thread thread_;
};

TEST_F(SingleInstanceTest, AStartThatWaitsForTheFolderGetsItOnlyFromAHolderThatEnds) {
  // kNever lies far past the 3 s wait, so such a holder keeps its state for the whole case and
  // lets go only when the Holder is destroyed.
  constexpr milliseconds kNever{60000};
  struct Case {
    const char* name;
    bool listens;
    milliseconds listen_after;
    milliseconds lets_go_after;
    bool taken;
  };
  // In the second case the holder listens from 300 ms and never lets go, so the wait ends without
  // the folder and must report it held elsewhere.
  const Case cases[] = {
      {"a closing holder, no longer listening, that ends", false, kNever, milliseconds(500), true},
      {"a holder that had only just started and shows its window", true, milliseconds(300), kNever, false},
      {"a holder that neither listens nor ends", false, kNever, kNever, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Holder holder(folder, c.listens, c.listen_after, c.lets_go_after);
    const auto started = Clock::now();
    // The folder is named through the link, and the wait gives up after 3 s.
    auto waited = platform::wait_for_data_folder(same_folder_otherwise, in(std::chrono::seconds(3)));
    const auto took = Clock::now() - started;
    EXPECT_EQ(waited.has_value(), c.taken);
    if (!waited) {
      EXPECT_TRUE(waited.error().held_elsewhere) << waited.error().text;
    }
    if (c.taken) {
      // The time is measured from after the holder locked, so it falls somewhat short of the
      // holder's 500 ms, hence the lower bound of 400.
      EXPECT_GE(took, milliseconds(400)) << "the folder comes only once the holder has let go";
    }
  }
}

}  // namespace
