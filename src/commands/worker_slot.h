#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/protocol.h"
#include "platform/process.h"

// The one worker run that may be under way, and its process while it runs. Two workers on one
// browser tab and one database interleave their clicks and writes, so a second run is refused.
class WorkerSlot {
 public:
  // A worker asked to end still clicks an unfollow it has begun: the follow button's wait, the pause
  // after its click and the confirmation's wait come to about 20 s.
  static constexpr std::chrono::milliseconds kUpToTheClick{20000};
  // The marking's last attempt begins within its budget and waits on both of its writing statements.
  static constexpr std::chrono::milliseconds kLastMarkingAttempt = 2 * protocol::kWorkerStatementBusyWait;
  // How long a worker asked to end has to finish the account in hand before it is killed: its longest
  // road to the record of an unfollow that X took, from before the click through X's answer to the
  // marking offered to a busy database, and a margin for the steps and lines in between.
  static constexpr std::chrono::milliseconds kDefaultGrace = kUpToTheClick + protocol::kUnfollowAnswerBound +
                                                             protocol::kUnfollowMarkingBudget + kLastMarkingAttempt +
                                                             std::chrono::seconds(10);
  // The longest a close takes with the default grace: the grace, then the kill and the run's last lines.
  static constexpr std::chrono::milliseconds kLongestClose = kDefaultGrace + std::chrono::seconds(10);

  // One run that held the slot: told apart from every other run of this program by its id, and
  // named by the command that started it.
  struct Run {
    std::uint64_t id = 0;
    std::string command;

    bool operator==(const Run&) const = default;
  };

  explicit WorkerSlot(std::chrono::milliseconds grace = kDefaultGrace);
  WorkerSlot(const WorkerSlot&) = delete;
  WorkerSlot& operator=(const WorkerSlot&) = delete;

  // Held by one run from before its worker starts until the run has ended; releases the slot.
  class Claim {
   public:
    Claim(Claim&& other) noexcept;
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;
    Claim& operator=(Claim&&) = delete;
    ~Claim();

    // The worker's process, from its start; the handle stays safe to use once it was collected.
    void track(std::shared_ptr<const platform::ProcessHandle> worker);

    std::chrono::milliseconds grace() const;

    const Run& run() const { return run_; }

   private:
    friend class WorkerSlot;
    Claim(WorkerSlot& slot, Run run) : slot_(&slot), run_(std::move(run)) {}
    WorkerSlot* slot_;
    Run run_;
  };

  // The slot for a new run of the command; absent while another run holds it or once the program
  // is closing.
  std::optional<Claim> claim(std::string_view command);

  // The run that holds the slot, if any.
  std::optional<Run> under_way();

  // On close: ends the running worker as every run does (asked, the grace period, killed) and
  // waits briefly for its run to finish, all within kLongestClose for the default grace. No run can
  // start afterwards.
  void end_running();

 private:
  void release();

  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<Run> claimed_;
  std::uint64_t runs_ = 0;
  bool closing_ = false;
  std::shared_ptr<const platform::ProcessHandle> worker_;
  std::chrono::milliseconds grace_;
};
