#include "common/runtime.h"

#include <cxxabi.h>

#include <utility>

namespace vz::runtime {
namespace {
thread_local bool t_in_runtime = false;
thread_local Scope* t_scope = nullptr;
thread_local void* t_call = nullptr;
thread_local InterruptPoll t_poll = nullptr;
thread_local bool t_module_thread = false;

bool set(const StopFlag& flag) { return flag && flag->load(std::memory_order_relaxed); }
}  // namespace

bool is_module_thread() { return t_module_thread; }
void mark_module_thread() { t_module_thread = true; }

bool stop_requested() {
  for (const Scope* s = t_scope; s != nullptr; s = s->outer_) {
    if (set(s->stop_)) return true;
    for (const StopFlag& flag : s->inherited_) {
      if (set(flag)) return true;
    }
  }
  return false;
}

bool interruption_point() {
  if (t_poll != nullptr) t_poll();
  return stop_requested();
}

PollScope::PollScope(InterruptPoll poll) : prev_(std::exchange(t_poll, poll)) {}
PollScope::~PollScope() { t_poll = prev_; }

bool in_runtime() { return t_in_runtime; }

void* current_call() { return t_call; }
void* set_current_call(void* call) { return std::exchange(t_call, call); }

Inherited inherit() {
  Inherited out;
  out.call = t_call;
  for (const Scope* s = t_scope; s != nullptr; s = s->outer_) {
    if (s->stop_) out.stops.push_back(s->stop_);
    out.stops.insert(out.stops.end(), s->inherited_.begin(), s->inherited_.end());
  }
  return out;
}

Scope::Scope(StopFlag stop)
    : prev_in_runtime_(t_in_runtime), outer_(t_scope), prev_call_(t_call), stop_(std::move(stop)) {
  t_in_runtime = true;
  t_scope = this;
}

Scope::Scope(Inherited inherited)
    : prev_in_runtime_(t_in_runtime), outer_(t_scope), prev_call_(t_call), inherited_(std::move(inherited.stops)) {
  t_in_runtime = true;
  t_scope = this;
  t_call = inherited.call;
}

Scope::~Scope() {
  t_in_runtime = prev_in_runtime_;
  t_scope = outer_;
  t_call = prev_call_;
}

PythonCallout::PythonCallout() : prev_in_runtime_(t_in_runtime) { t_in_runtime = false; }
PythonCallout::~PythonCallout() { t_in_runtime = prev_in_runtime_; }

ThreadPool::ThreadPool(size_t max_threads) : max_threads_(max_threads == 0 ? 1 : max_threads) {}

void ThreadPool::spawn(std::function<void()> task) {
  std::unique_lock lock(mu_);
  queue_.push_back(std::move(task));
  if (idle_ < queue_.size() && threads_ < max_threads_) {
    // Started with the lock held: the new thread takes it once this call let it go.
    try {
      std::thread([this] { worker_loop(); }).detach();
      ++threads_;
      return;
    } catch (const std::system_error&) {
      if (threads_ == 0) {  // nobody would take it
        std::function<void()> dropped = std::move(queue_.back());
        queue_.pop_back();
        lock.unlock();  // its captures are let go without the pool's lock
        throw;
      }
    }
  }
  lock.unlock();
  cv_.notify_one();
}

void ThreadPool::worker_loop() {
  mark_module_thread();
  Scope scope;
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    cv_.wait(lock, [this] { return !queue_.empty(); });
    --idle_;
    auto task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    try {
      task();
    } catch (abi::__forced_unwind&) {
      throw;  // the thread is being ended (the interpreter shutting down ends threads that wait for it)
    } catch (...) {
      // Tasks report their own faults; nothing may take a pool thread down.
    }
    // Drop the task before taking the pool lock again: its captures may take the interpreter lock
    // as they go, and a thread holding that lock may be waiting for ours in spawn().
    task = nullptr;
    lock.lock();
  }
}

bool out_of_resources(const std::system_error& e) {
  return e.code() == std::errc::resource_unavailable_try_again || e.code() == std::errc::not_enough_memory;
}

ThreadPool& worker_pool() {
  static ThreadPool* pool = new ThreadPool(std::max(1u, std::thread::hardware_concurrency()));
  return *pool;
}

ThreadPool& blocking_pool() {
  static ThreadPool* pool = new ThreadPool(512);
  return *pool;
}

}  // namespace vz::runtime
