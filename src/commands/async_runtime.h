#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

// The pool that runs the task commands. Each task keeps its thread for the whole
// worker run, so a task spawned while every thread is busy waits for a free one.
class AsyncRuntime {
 public:
  explicit AsyncRuntime(std::size_t thread_count = default_thread_count());
  // Tasks not yet started are dropped; running ones are waited for.
  ~AsyncRuntime();
  AsyncRuntime(const AsyncRuntime&) = delete;
  AsyncRuntime& operator=(const AsyncRuntime&) = delete;

  // The task must not throw.
  void spawn(std::function<void()> task);

  static std::size_t default_thread_count();

 private:
  void run_tasks();

  std::mutex mutex_;
  std::condition_variable task_ready_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};
