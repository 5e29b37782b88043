// Work cut into pieces run side by side on threads of their own, for the few passes over a long
// input that are worth it (normalising a long text, checking it, finding its chunk cuts). The
// pieces never log and never call into Python: the calling thread may hold the interpreter lock.
// The calling thread waits for them at interruption points: no lock of the module may be held.
#pragma once

#include <cxxabi.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "common/runtime.h"

namespace vz {

// How many pieces of at least `minimum` bytes `n` bytes are cut into: one per core but one, at
// most `most`, at least one. The core left over serves the thread that hashes a long input
// alongside (SHA-256 goes at one core's pace and is often the last to finish).
inline std::size_t pieces_for(std::size_t n, std::size_t minimum, std::size_t most) {
  const std::size_t cores = std::max<std::size_t>(std::thread::hardware_concurrency(), 1);
  const std::size_t usable = cores > 2 ? cores - 1 : cores;
  return std::max<std::size_t>(std::min({n / std::max<std::size_t>(minimum, 1), usable, most}), 1);
}

// Runs work(k) for k in [0, count), each k > 0 on a thread of its own (or here, when no thread is
// to be had), and waits for all. Returns what each threw. The threads work for the calling thread's
// call (they see its stop flags, runtime::stop_requested), and the calling thread, its own share
// done, waits for them at interruption points. A piece that throws runtime::Stopped stops the
// whole: once all are back, Stopped is thrown here.
template <class Work>
std::vector<std::exception_ptr> on_threads(std::size_t count, Work&& work) {
  std::vector<std::exception_ptr> faults(count);
  if (count == 0) return faults;
  std::atomic<bool> stopped{false};
  auto guarded = [&](std::size_t k) {
    try {
      work(k);
    } catch (abi::__forced_unwind&) {
      throw;  // the thread is being ended: never swallowed
    } catch (const runtime::Stopped&) {
      stopped.store(true, std::memory_order_relaxed);
    } catch (...) {
      faults[k] = std::current_exception();
    }
  };
  std::mutex mu;
  std::condition_variable cv;
  std::size_t finished = 0;  // threads that are done
  const runtime::Inherited inherited = count > 1 ? runtime::inherit() : runtime::Inherited{};
  std::vector<std::thread> threads;
  threads.reserve(count - 1);
  for (std::size_t k = 1; k < count; ++k) {
    try {
      threads.emplace_back([&, k] {
        struct Done {  // counted however the piece ends
          std::mutex& mu;
          std::condition_variable& cv;
          std::size_t& finished;
          ~Done() {
            std::lock_guard lock(mu);
            ++finished;
            cv.notify_one();
          }
        } done{mu, cv, finished};
        runtime::Scope scope(inherited);
        guarded(k);
      });
    } catch (...) {  // no thread to be had: the rest run here (the threads started must be joined)
      break;
    }
  }
  try {
    guarded(0);
    for (std::size_t k = threads.size() + 1; k < count; ++k) guarded(k);
    std::unique_lock lock(mu);
    while (!cv.wait_for(lock, std::chrono::milliseconds(20), [&] { return finished == threads.size(); })) {
      lock.unlock();
      (void)runtime::interruption_point();
      lock.lock();
    }
  } catch (abi::__forced_unwind&) {
    for (std::thread& t : threads) t.join();  // the threads started must be joined all the same
    throw;
  }
  for (std::thread& t : threads) t.join();
  if (stopped.load(std::memory_order_relaxed)) throw runtime::Stopped{};
  return faults;
}

// Throws the first fault of a run of on_threads, if any.
inline void rethrow_first(const std::vector<std::exception_ptr>& faults) {
  for (const std::exception_ptr& fault : faults) {
    if (fault) std::rethrow_exception(fault);
  }
}

}  // namespace vz
