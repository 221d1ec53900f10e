#include "commands/worker_slot.h"

#include <signal.h>

#include <utility>

namespace {

// After a kill the run still handles what was left in the pipes and collects the worker.
constexpr std::chrono::milliseconds kAfterKill{2000};

}  // namespace

WorkerSlot::WorkerSlot(std::chrono::milliseconds grace) : grace_(grace) {}

WorkerSlot::Claim::Claim(Claim&& other) noexcept : slot_(std::exchange(other.slot_, nullptr)) {}

WorkerSlot::Claim::~Claim() {
  if (slot_) slot_->release();
}

void WorkerSlot::Claim::track(pid_t pid) {
  std::lock_guard held(slot_->mutex_);
  slot_->pid_ = pid;
}

void WorkerSlot::Claim::untrack() {
  std::lock_guard held(slot_->mutex_);
  slot_->pid_.reset();
}

std::chrono::milliseconds WorkerSlot::Claim::grace() const { return slot_->grace_; }

std::optional<WorkerSlot::Claim> WorkerSlot::claim() {
  std::lock_guard held(mutex_);
  if (claimed_ || closing_) return std::nullopt;
  claimed_ = true;
  return Claim(*this);
}

void WorkerSlot::release() {
  {
    std::lock_guard held(mutex_);
    claimed_ = false;
    pid_.reset();
  }
  released_.notify_all();
}

void WorkerSlot::end_running() {
  std::unique_lock held(mutex_);
  closing_ = true;
  auto run_ended = [this] { return !claimed_; };
  if (run_ended()) return;
  if (pid_) ::kill(*pid_, SIGTERM);
  if (released_.wait_for(held, grace_, run_ended)) return;
  if (pid_) ::kill(*pid_, SIGKILL);
  released_.wait_for(held, kAfterKill, run_ended);
}
