#include "commands/worker_slot.h"

#include <algorithm>
#include <utility>

namespace {

// After its worker has ended the run still handles what was left in the pipes and collects it.
constexpr std::chrono::milliseconds kRunAfterWorker{2000};

}  // namespace

WorkerSlot::WorkerSlot(std::chrono::milliseconds grace) : grace_(grace) {}

WorkerSlot::Claim::Claim(Claim&& other) noexcept
    : slot_(std::exchange(other.slot_, nullptr)), run_(std::move(other.run_)) {}

WorkerSlot::Claim::~Claim() {
  if (slot_) slot_->release();
}

void WorkerSlot::Claim::track(std::shared_ptr<const platform::ProcessHandle> worker) {
  {
    std::lock_guard held(slot_->mutex_);
    slot_->worker_ = std::move(worker);
  }
  slot_->changed_.notify_all();
}

std::chrono::milliseconds WorkerSlot::Claim::grace() const { return slot_->grace_; }

std::optional<WorkerSlot::Claim> WorkerSlot::claim(std::string_view command) {
  std::lock_guard held(mutex_);
  if (claimed_ || closing_) return std::nullopt;
  claimed_ = Run{++runs_, std::string(command)};
  return Claim(*this, *claimed_);
}

std::optional<WorkerSlot::Run> WorkerSlot::under_way() {
  std::lock_guard held(mutex_);
  return claimed_;
}

void WorkerSlot::release() {
  {
    std::lock_guard held(mutex_);
    claimed_.reset();
    worker_.reset();
  }
  changed_.notify_all();
}

void WorkerSlot::end_running() {
  std::unique_lock held(mutex_);
  closing_ = true;
  auto run_ended = [this] { return !claimed_; };
  // A run that holds the slot tracks its worker as soon as it has started it; both waits share the grace.
  const auto deadline = std::chrono::steady_clock::now() + grace_;
  changed_.wait_until(held, deadline, [this] { return !claimed_ || worker_; });
  if (run_ended() || !worker_) return;
  auto worker = worker_;
  held.unlock();
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  (void)platform::end_process(*worker, std::max(left, std::chrono::milliseconds(0)));
  held.lock();
  changed_.wait_for(held, kRunAfterWorker, run_ended);
}
