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
#include <system_error>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace vz::runtime {

using StopFlag = std::shared_ptr<std::atomic<bool>>;

// Whether the work running on this thread has been asked to stop: a flag of one of the thread's
// scopes is set (its call's, inherited or its own, or a time limit's inside it). Bodies check it at
// every wait: retries, pool waits, child processes. Reads flags only, so it may be asked anywhere.
bool stop_requested();

// A place where the work may stop, reached at least every few tens of milliseconds wherever the
// work loops or waits for long, and where no lock of the module is held: the calling thread of a
// blocking call first lets the caller notice a pending signal (its handler runs here, and what it
// raises stops the call), then this answers stop_requested().
bool interruption_point();

// Thrown at an interruption point inside a long pass over one input (a scan or a normalisation in
// pieces) that has no result to end with early: the code that runs the pass for a call catches it
// where the call's work ends (a pipeline run, the async bridge) and ends that work as stopped.
struct Stopped {};

// interruption_point() for such a pass: throws Stopped when the work is to stop. Its helper threads
// (on_threads) read the stop flags; the calling thread of a blocking call notices signals too.
inline void stop_point() {
  if (interruption_point()) throw Stopped{};
}
// Such a pass reaches a stop_point at least every this many bytes of its input.
inline constexpr std::size_t kStopStep = std::size_t{1} << 20;
// The stop points of a pass that goes forward through its input: at(i) reaches one once the pass
// has gone kStopStep bytes since the last.
class StopPoints {
 public:
  explicit StopPoints(std::size_t from = 0) : next_(from + kStopStep) {}
  void at(std::size_t position) {
    if (position < next_) return;
    stop_point();
    next_ = position + kStopStep;
  }

 private:
  std::size_t next_;
};

// How the calling thread of a blocking call notices pending signals; set by the Python layer for
// the call's duration (PollScope). Other threads have none.
using InterruptPoll = void (*)();
class PollScope {
 public:
  explicit PollScope(InterruptPoll poll);
  ~PollScope();
  PollScope(const PollScope&) = delete;
  PollScope& operator=(const PollScope&) = delete;

 private:
  InterruptPoll prev_;
};

// Whether the calling thread is running a body (on a pool thread or inside a blocking call).
bool in_runtime();

// Whether the calling thread was started by the module (a pool thread, or the fresh thread of a
// nested blocking call), as opposed to a thread of the host.
bool is_module_thread();
void mark_module_thread();

// The call the calling thread works for, as the Python layer marks it (opaque here), or null.
void* current_call();
// Marks the calling thread as working for `call`; returns the call marked before.
void* set_current_call(void* call);

// What a thread started for the work of another takes from it: the stop flags of its scopes and the
// call it works for, so that stopping the call stops the thread's part of it too.
struct Inherited {
  std::vector<StopFlag> stops;
  void* call = nullptr;
};
// The calling thread's, for a thread it starts.
Inherited inherit();

// Marks the calling thread as running a body for the scope's lifetime, with the body's stop flag
// (added to those of the scopes around it) or with what it inherited from the thread it works for.
class Scope {
 public:
  explicit Scope(StopFlag stop = nullptr);
  explicit Scope(Inherited inherited);
  ~Scope();
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

 private:
  friend bool stop_requested();
  friend Inherited inherit();
  bool prev_in_runtime_;
  Scope* outer_;
  void* prev_call_;
  StopFlag stop_;
  std::vector<StopFlag> inherited_;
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

  // Queues the task. Where a thread it would start cannot be had, the pool's threads take the task
  // in turn; with none at all, it is not queued and the std::system_error is thrown.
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

// Whether a system error says the process ran out of what a thread or an allocation needs (a
// thread that cannot be started under an address-space limit fails so): to the caller, memory ran
// out.
bool out_of_resources(const std::system_error& e);

}  // namespace vz::runtime
