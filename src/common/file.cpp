#include "common/file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace vz {

tl::expected<std::string, FileReadError> read_whole_file(const std::string& path) {
  // A NUL would cut the name short and open another file.
  if (path.find('\0') != std::string::npos) return tl::unexpected(FileReadError{false, EINVAL});
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return tl::unexpected(FileReadError{false, errno});
  std::string data;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return tl::unexpected(FileReadError{true, err});
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

}  // namespace vz
