// The DAVA reader on arbitrary file contents: the header, the document table, every record and
// block. The bytes are put in an anonymous memory file, read through its /proc path.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "dava/format.h"
#include "dava/results.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const int fd = ::memfd_create("dava", MFD_CLOEXEC);
  if (fd < 0) std::abort();
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) std::abort();
  static const std::string path = "/proc/self/fd/" + std::to_string(fd);

  auto opened = vz::dava::open_dava_file(path);
  if (opened) {
    auto docs = vz::dava::read_dava_documents(opened->first, opened->second);
    // What was read back holds no more n-mers than the file has room for.
    if (docs) {
      uint64_t total = 0;
      for (const auto& d : *docs) total += d.fingerprints.size();
      if (total * 8 > size) std::abort();
    }
  }
  vz::dava::FingerprintResults results;
  (void)vz::dava::merge_index(results, path);
  return 0;
}
