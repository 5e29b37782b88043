/*
 * Fills a buffer by looping over the getrandom system call.
 */
#include "common/random.h"

#include <sys/random.h>

#include <cerrno>
#include <stdexcept>

namespace vz {

void fill_os_random(void* out, std::size_t n) {
  auto* b = static_cast<unsigned char*>(out);
  std::size_t got = 0;
  while (got < n) {
    // A call may return fewer bytes than asked, so the next resumes at b + got.
    const ssize_t r = getrandom(b + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) throw std::runtime_error("the system's entropy source failed");
    got += static_cast<std::size_t>(r);
  }
}

}  // namespace vz
