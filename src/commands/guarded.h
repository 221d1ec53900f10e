#pragma once

#include <exception>
#include <expected>
#include <mutex>
#include <string>
#include <utility>

// A value behind its own lock. A holder that leaves abnormally (an exception
// unwinding through its guard) poisons the lock, and every later taker fails.
template <typename T>
class Guarded {
 public:
  static constexpr const char* kPoisonedText = "poisoned lock: another task failed inside";

  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), exceptions_at_entry_(other.exceptions_at_entry_) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() {
      if (!owner_) return;
      if (std::uncaught_exceptions() > exceptions_at_entry_) owner_->poisoned_ = true;
      owner_->mutex_.unlock();
    }
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }
    // For a holder that failed without throwing and must leave the value unusable.
    void poison() const { owner_->poisoned_ = true; }

   private:
    friend class Guarded;
    explicit Guard(Guarded* owner) : owner_(owner), exceptions_at_entry_(std::uncaught_exceptions()) {}
    Guarded* owner_;
    int exceptions_at_entry_;
  };

  template <typename... Args>
  explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}

  std::expected<Guard, std::string> lock() {
    mutex_.lock();
    if (poisoned_) {
      mutex_.unlock();
      return std::unexpected(std::string(kPoisonedText));
    }
    return Guard(this);
  }

  bool is_poisoned() {
    std::lock_guard held(mutex_);
    return poisoned_;
  }

 private:
  std::mutex mutex_;
  bool poisoned_ = false;
  T value_;
};
