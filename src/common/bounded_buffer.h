// Growth of a byte buffer whose size has a known ceiling: capacities double as usual, but along
// the halvings of the ceiling, so the last growth lands on the ceiling instead of past it.
//
// std::string grows by doubling its capacity: a buffer stopped just past a limit of L bytes has
// room for 2L and, while it moves, holds 1.5L in two blocks. A buffer grown here never has room
// for more than `ceiling` bytes.
#pragma once

#include <cstddef>
#include <string>

namespace vz {

// The capacity that holds `needed` bytes: the smallest of ceiling, ceiling/2, ceiling/4, ...
// (each halving rounded down) that is at least `needed`; `ceiling` itself when `needed` exceeds it.
inline std::size_t bounded_capacity(std::size_t needed, std::size_t ceiling) {
  std::size_t c = ceiling;
  while (c / 2 >= needed && c / 2 > 0) c /= 2;
  return c;
}

// Makes room for `needed` bytes in `buffer` without its capacity passing `ceiling` (unless
// `needed` does). The contents are kept, moving `step` bytes at a time with `between()` called
// between the pieces, so that a long buffer may stop as it moves; what `between` throws leaves
// `buffer` as it was.
template <class Between>
void reserve_bounded(std::string& buffer, std::size_t needed, std::size_t ceiling, std::size_t step,
                     Between between) {
  if (buffer.capacity() >= needed) return;
  std::size_t target = bounded_capacity(needed, ceiling);
  if (target < needed) target = needed;
  // std::string::reserve would round a growth of less than double up to double the old
  // capacity; a fresh string takes the capacity asked for.
  std::string grown;
  grown.reserve(target);
  for (std::size_t at = 0; at < buffer.size(); at += step) {
    if (at > 0) between();
    grown.append(buffer, at, step);
  }
  buffer = std::move(grown);
}

// The same, the contents moved at once.
inline void reserve_bounded(std::string& buffer, std::size_t needed, std::size_t ceiling) {
  reserve_bounded(buffer, needed, ceiling, std::string::npos, [] {});
}

}  // namespace vz
