// Work cut into pieces run side by side on threads of their own, for the few passes over a long
// input that are worth it (normalising a long text, checking it, finding its chunk cuts). The
// pieces never log and never call into Python: the calling thread may hold the interpreter lock.
#pragma once

#include <cxxabi.h>

#include <algorithm>
#include <cstddef>
#include <exception>
#include <thread>
#include <vector>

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
// to be had), and waits for all. Returns what each threw.
template <class Work>
std::vector<std::exception_ptr> on_threads(std::size_t count, Work&& work) {
  std::vector<std::exception_ptr> faults(count);
  if (count == 0) return faults;
  auto guarded = [&](std::size_t k) {
    try {
      work(k);
    } catch (abi::__forced_unwind&) {
      throw;  // the thread is being ended: never swallowed
    } catch (...) {
      faults[k] = std::current_exception();
    }
  };
  std::vector<std::thread> threads;
  threads.reserve(count - 1);
  for (std::size_t k = 1; k < count; ++k) {
    try {
      threads.emplace_back(guarded, k);
    } catch (...) {  // no thread to be had: the rest run here (the threads started must be joined)
      break;
    }
  }
  try {
    guarded(0);
    for (std::size_t k = threads.size() + 1; k < count; ++k) guarded(k);
  } catch (abi::__forced_unwind&) {
    for (std::thread& t : threads) t.join();  // the threads started must be joined all the same
    throw;
  }
  for (std::thread& t : threads) t.join();
  return faults;
}

// Throws the first fault of a run of on_threads, if any.
inline void rethrow_first(const std::vector<std::exception_ptr>& faults) {
  for (const std::exception_ptr& fault : faults) {
    if (fault) std::rethrow_exception(fault);
  }
}

}  // namespace vz
