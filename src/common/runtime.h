// The module's task runtime: a worker pool (one thread per core) for awaitable bodies and a
// blocking pool (at most 512 threads) for blocking work, both created once and kept for the life
// of the process. A thread running a body is "inside the runtime"; a blocking call made from such a
// thread must not wait on the pools it is part of, so it runs on a fresh thread instead.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace vz::runtime {

using StopFlag = std::shared_ptr<std::atomic<bool>>;

// Whether the body running on this thread has been asked to stop (its awaitable was cancelled).
// Bodies check it at every wait: retries, pool waits, child processes.
bool stop_requested();

// Whether the calling thread is running a body (on a pool thread or inside a blocking call).
bool in_runtime();

// Whether the calling thread was started by the module (a pool thread, or the fresh thread of a
// nested blocking call), as opposed to a thread of the host.
bool is_module_thread();
void mark_module_thread();

// Marks the calling thread as running a body for the scope's lifetime, with the body's stop flag.
class Scope {
 public:
  explicit Scope(StopFlag stop = nullptr);
  ~Scope();
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

 private:
  bool prev_in_runtime_;
  std::atomic<bool>* prev_stop_;
  StopFlag stop_;
};

// Marks the calling thread, for the scope's lifetime, as running Python code the module called
// from a body (a logging handler, an input iterator): that code is the caller's, so a blocking call
// it makes runs its body right here, as from any thread of the caller. (On a fresh thread it could
// wait for what this thread holds: the handler's logging lock, say.) The stop flag stays.
class PythonCallout {
 public:
  PythonCallout();
  ~PythonCallout();
  PythonCallout(const PythonCallout&) = delete;
  PythonCallout& operator=(const PythonCallout&) = delete;

 private:
  bool prev_in_runtime_;
};

class ThreadPool {
 public:
  // Threads are started on demand, up to max_threads; idle threads wait for work.
  explicit ThreadPool(size_t max_threads);
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  void spawn(std::function<void()> task);
  size_t max_threads() const { return max_threads_; }

 private:
  void worker_loop();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  size_t max_threads_;
  size_t threads_ = 0;
  size_t idle_ = 0;
};

// The process-wide pools. They are never destroyed: their threads may still be parked when the
// process exits.
ThreadPool& worker_pool();
ThreadPool& blocking_pool();

}  // namespace vz::runtime
