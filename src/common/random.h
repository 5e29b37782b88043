// Bytes from the operating system's random source.
#pragma once

#include <cstddef>

namespace vz {

// Fills `out` with `n` random bytes from getrandom (retried when interrupted). Throws
// std::runtime_error when the source fails.
void fill_os_random(void* out, std::size_t n);

}  // namespace vz
