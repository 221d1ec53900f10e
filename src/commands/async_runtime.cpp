#include "commands/async_runtime.h"

#include <algorithm>

AsyncRuntime::AsyncRuntime(std::size_t thread_count) {
  threads_.reserve(thread_count);
  for (std::size_t i = 0; i < std::max<std::size_t>(thread_count, 1); ++i)
    threads_.emplace_back([this] { run_tasks(); });
}

AsyncRuntime::~AsyncRuntime() {
  {
    std::lock_guard held(mutex_);
    stopping_ = true;
    queue_.clear();
  }
  task_ready_.notify_all();
  for (auto& thread : threads_) thread.join();
}

void AsyncRuntime::spawn(std::function<void()> task) {
  {
    std::lock_guard held(mutex_);
    queue_.push_back(std::move(task));
  }
  task_ready_.notify_one();
}

// At least four threads, so that a run asked for while another is under way is refused at once
// rather than queued behind it.
std::size_t AsyncRuntime::default_thread_count() { return std::max(4u, std::thread::hardware_concurrency()); }

void AsyncRuntime::run_tasks() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock held(mutex_);
      task_ready_.wait(held, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    task();
  }
}
