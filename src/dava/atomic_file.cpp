#include "dava/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include <fmt/format.h>

namespace vz::dava {

namespace {
std::atomic<uint64_t> g_temp_counter{0};

// A hidden name beside `dest`: staged-file listings skip names that begin with a dot.
std::filesystem::path temp_path_for(const std::filesystem::path& dest) {
  const std::string name = fmt::format(".{}.{}.{}.tmp", dest.filename().string(), ::getpid(),
                                       g_temp_counter.fetch_add(1, std::memory_order_relaxed));
  return dest.parent_path() / name;
}

int write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

// Moves `tmp` to `dest`. A regular file already at `dest` is swapped with `tmp` and then removed,
// rather than renamed over: ext4 answers a rename onto an existing file by starting the new file's
// writeback at once (its guard for programs that never flush), a stall many times the cost of
// writing a small file, paid on every rewrite of the same name. Either way a reader of `dest`
// sees the old file or the new one, whole.
int replace(const std::filesystem::path& tmp, const std::filesystem::path& dest) {
#ifdef RENAME_EXCHANGE
  struct stat st {};
  if (::lstat(dest.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
      ::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, dest.c_str(), RENAME_EXCHANGE) == 0) {
    if (::unlink(tmp.c_str()) == 0 || errno != EISDIR) return 0;
    // `dest` became a directory after the check: put it back and fail as a rename would.
    ::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, dest.c_str(), RENAME_EXCHANGE);
    return EISDIR;
  }
  // Nothing there yet, or a file system without exchange: a plain rename.
#endif
  return ::rename(tmp.c_str(), dest.c_str()) == 0 ? 0 : errno;
}

int finish(const std::filesystem::path& tmp, const std::filesystem::path& dest, int err) {
  if (err == 0) err = replace(tmp, dest);
  if (err != 0) ::unlink(tmp.c_str());
  return err;
}
}  // namespace

int write_file_atomic(const std::filesystem::path& dest, std::span<const std::string_view> parts) {
  const auto tmp = temp_path_for(dest);
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return errno;
  int err = 0;
  for (std::string_view part : parts) {
    if ((err = write_all(fd, part)) != 0) break;
  }
  if (::close(fd) != 0 && err == 0) err = errno;
  return finish(tmp, dest, err);
}

int copy_file_atomic(const std::filesystem::path& src, const std::filesystem::path& dest) {
  const auto tmp = temp_path_for(dest);
  std::error_code ec;
  std::filesystem::copy_file(src, tmp, std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) {
    const int err = ec.value() != 0 ? ec.value() : EIO;
    std::filesystem::remove(tmp, ec);
    return err;
  }
  return finish(tmp, dest, 0);
}

}  // namespace vz::dava
