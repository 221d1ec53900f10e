#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

// The one worker run that may be under way, and its process while it runs. Two workers on one
// browser tab and one database interleave their clicks and writes, so a second run is refused.
class WorkerSlot {
 public:
  // How long a worker asked to end has to reach its next account boundary before it is killed.
  static constexpr std::chrono::milliseconds kDefaultGrace{10000};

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

    // The worker's process from its start until it has ended, and not after it was collected:
    // a collected id may already belong to another process.
    void track(pid_t pid);
    void untrack();

    std::chrono::milliseconds grace() const;

   private:
    friend class WorkerSlot;
    explicit Claim(WorkerSlot& slot) : slot_(&slot) {}
    WorkerSlot* slot_;
  };

  // The slot for a new run; absent while another run holds it or once the program is closing.
  std::optional<Claim> claim();

  // On close: asks the running worker to end (SIGTERM), gives its run the grace period to
  // finish, kills the worker if it is still there and waits briefly for the run's end.
  // No run can start afterwards.
  void end_running();

 private:
  void release();

  std::mutex mutex_;
  std::condition_variable released_;
  bool claimed_ = false;
  bool closing_ = false;
  std::optional<pid_t> pid_;
  std::chrono::milliseconds grace_;
};
