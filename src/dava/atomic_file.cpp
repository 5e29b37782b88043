#include "dava/atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "common/runtime.h"

namespace vz::dava {

namespace {
std::atomic<uint64_t> g_temp_counter{0};

// Temporary files are written in a directory of their own inside the target's directory (the
// same file system, so a rename moves them into place), never among the finished files: the
// sweep for those of writers killed mid-write then lists that directory alone, whatever the number
// of finished files beside it. Its name begins with a dot, so staged-file listings skip it.
constexpr std::string_view kTempDirName = ".tmp";

std::filesystem::path temp_dir_of(const std::filesystem::path& dir) {
  return dir.empty() ? std::filesystem::path(kTempDirName) : dir / kTempDirName;
}

enum class TempDir { Missing, Usable, Unusable };

// Whether the temporary-file directory of `dir` can serve: a directory of this user (not a
// symbolic link) on the file system of `dir`.
TempDir temp_dir_state(const std::filesystem::path& dir) {
  struct stat st {};
  if (::lstat(temp_dir_of(dir).c_str(), &st) != 0) return errno == ENOENT ? TempDir::Missing : TempDir::Unusable;
  struct stat parent {};
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || ::stat(dir.empty() ? "." : dir.c_str(), &parent) != 0 ||
      parent.st_dev != st.st_dev) {
    return TempDir::Unusable;
  }
  return TempDir::Usable;
}

// The temporary-file directory of `dir`, made (0o700) when missing; empty when what is there
// cannot serve.
std::filesystem::path usable_temp_dir(const std::filesystem::path& dir) {
  TempDir state = temp_dir_state(dir);
  if (state == TempDir::Missing) {
    if (::mkdir(temp_dir_of(dir).c_str(), 0700) != 0 && errno != EEXIST) return {};
    state = temp_dir_state(dir);
  }
  return state == TempDir::Usable ? temp_dir_of(dir) : std::filesystem::path{};
}

// A hidden temporary name for `dest`, in the temporary-file directory of its directory (beside
// `dest` when that directory cannot serve). A long name of `dest` is cut, so that the temporary
// one stays within the 255 bytes of a file name.
std::filesystem::path temp_path_for(const std::filesystem::path& dest) {
  constexpr size_t kKeptName = 200;
  const std::string name = dest.filename().string();
  const std::filesystem::path dir = dest.parent_path();
  std::filesystem::path tmp_dir = usable_temp_dir(dir);
  if (tmp_dir.empty()) tmp_dir = dir;
  return tmp_dir / fmt::format(".{}.{}.{}.tmp", std::string_view(name).substr(0, kKeptName), ::getpid(),
                               g_temp_counter.fetch_add(1, std::memory_order_relaxed));
}

// Writes every part, with as few system calls as the parts allow.
int write_all(int fd, std::span<const std::string_view> parts) {
  constexpr std::size_t kMaxParts = 16;
  iovec iov[kMaxParts];
  while (!parts.empty()) {
    std::size_t count = 0;
    for (; count < parts.size() && count < kMaxParts; ++count) {
      iov[count].iov_base = const_cast<char*>(parts[count].data());
      iov[count].iov_len = parts[count].size();
    }
    std::size_t first = 0;
    while (first < count) {
      const ssize_t n = ::writev(fd, iov + first, static_cast<int>(count - first));
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      // Skips what was written: whole parts, then the front of a part.
      auto left = static_cast<std::size_t>(n);
      while (first < count && left >= iov[first].iov_len) left -= iov[first++].iov_len;
      if (first < count) {
        iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
        iov[first].iov_len -= left;
      }
    }
    parts = parts.subspan(count);
  }
  return 0;
}

// A descriptor closed at the end of the scope.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Reads n bytes, fewer only at the end of the file; -1 on an error. At `offset` when given (the
// file offset stays where it is), else at the file offset.
ssize_t read_full(int fd, char* buf, size_t n, std::optional<uint64_t> offset = std::nullopt) {
  size_t got = 0;
  while (got < n) {
    const ssize_t r = offset ? ::pread(fd, buf + got, n - got, static_cast<off_t>(*offset + got))
                             : ::read(fd, buf + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return static_cast<ssize_t>(got);
}

constexpr size_t kCompareChunk = 16 * 1024;

// True when the next bytes of the file behind `fd` are `bytes`; or those at `offset`, when given.
bool next_bytes_are(int fd, std::string_view bytes, std::optional<uint64_t> offset = std::nullopt) {
  char buf[kCompareChunk];
  while (!bytes.empty()) {
    const size_t n = std::min(bytes.size(), sizeof buf);
    if (read_full(fd, buf, n, offset) != static_cast<ssize_t>(n) || std::memcmp(buf, bytes.data(), n) != 0) {
      return false;
    }
    bytes.remove_prefix(n);
    if (offset) *offset += n;
  }
  return true;
}

bool at_end(int fd) {
  char c;
  return read_full(fd, &c, 1) == 0;
}

// The length of the tail compared first: files of one format and length that differ mostly differ
// there (a write time, a checksum), and a long file is then told apart without reading it whole.
constexpr size_t kTailFirst = 4096;

// `dest` opened for reading when it is a regular file of its own (one link, not a symbolic link)
// of `size` bytes: a file that replacing by identical bytes would not change. Else -1.
int open_if_same_size(const std::filesystem::path& dest, uint64_t size, bool* missing = nullptr) {
  const int fd = ::open(dest.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    if (missing != nullptr) *missing = errno == ENOENT;
    return -1;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 || static_cast<uint64_t>(st.st_size) != size) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Moves `tmp` to `dest`. A regular file already at `dest` is swapped with `tmp` and then removed,
// rather than renamed over: ext4 answers a rename onto an existing file by starting the new file's
// writeback at once (its guard for programs that never flush), a stall many times the cost of
// writing a small file, paid on every rewrite of the same name. Either way a reader of `dest`
// sees the old file or the new one, whole. `made`: the name was free, and the file is the first
// under it.
int replace(const std::filesystem::path& tmp, const std::filesystem::path& dest, bool was_missing, bool& made) {
#ifdef RENAME_NOREPLACE
  // Nothing was there a moment ago: one call, unless a file came meanwhile (or the file system
  // cannot refuse to replace).
  if (was_missing && ::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, dest.c_str(), RENAME_NOREPLACE) == 0) {
    made = true;
    return 0;
  }
#else
  (void)was_missing;
#endif
  struct stat st {};
  const bool there = ::lstat(dest.c_str(), &st) == 0;
#ifdef RENAME_EXCHANGE
  if (there && S_ISREG(st.st_mode) &&
      ::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, dest.c_str(), RENAME_EXCHANGE) == 0) {
    if (::unlink(tmp.c_str()) == 0 || errno != EISDIR) return 0;
    // `dest` became a directory after the check: put it back and fail as a rename would.
    ::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, dest.c_str(), RENAME_EXCHANGE);
    return EISDIR;
  }
  // Nothing there yet, or a file system without exchange: a plain rename.
#endif
  if (::rename(tmp.c_str(), dest.c_str()) != 0) return errno;
  made = !there;
  return 0;
}

int finish(const std::filesystem::path& tmp, const std::filesystem::path& dest, int err, bool& made,
           bool was_missing = false) {
  if (err == 0) err = replace(tmp, dest, was_missing, made);
  if (err != 0) ::unlink(tmp.c_str());
  return err;
}

// True when `dest` already holds exactly the bytes of `src` (see write_file_atomic).
bool same_content(const std::filesystem::path& src, const std::filesystem::path& dest) {
  Fd from{::open(src.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
  struct stat st {};
  if (from.fd < 0 || ::fstat(from.fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  Fd to{open_if_same_size(dest, static_cast<uint64_t>(st.st_size))};
  if (to.fd < 0) return false;
  char buf[kCompareChunk];
  if (const auto size = static_cast<uint64_t>(st.st_size); size > kTailFirst) {
    const uint64_t at = size - kTailFirst;
    if (read_full(from.fd, buf, kTailFirst, at) != static_cast<ssize_t>(kTailFirst) ||
        !next_bytes_are(to.fd, std::string_view(buf, kTailFirst), at)) {
      return false;
    }
  }
  for (;;) {
    const ssize_t n = read_full(from.fd, buf, sizeof buf);
    if (n < 0) return false;
    if (n == 0) return at_end(to.fd);
    if (!next_bytes_are(to.fd, std::string_view(buf, static_cast<size_t>(n)))) return false;
  }
}

// A new file of no name in `dest`'s directory, written and then linked as `dest`: no temporary
// name enters the directory (nor is left behind), and the directory takes one entry instead of a
// name that is added, looked up and moved. Only for a `dest` that is not there. Returns 0, an
// errno value, or kNoUnnamedFile when the system does not offer it here (or `dest` appeared
// meanwhile): then nothing was linked and the caller takes the temporary name. When `dest` was
// there and `taken` is given, the written file's descriptor goes to `*taken` (else -1), for the
// caller to link under the temporary name instead of writing the bytes again.
constexpr int kNoUnnamedFile = -1;

#if defined(O_TMPFILE)
// Whether linkat() takes a descriptor with an empty path here: 0 not known yet, 1 yes, -1 no.
// Kernels before 6.10 allow it only to holders of CAP_DAC_READ_SEARCH; the /proc name of the
// descriptor serves everyone, at the cost of a walk through /proc.
std::atomic<int> g_link_empty_path{0};

// Links the file behind `fd` (an unnamed file opened by this process) as `dest`. Returns 0, or -1
// with errno set as linkat() sets it.
int link_descriptor(int fd, const char* dest) {
  const int empty_path = g_link_empty_path.load(std::memory_order_relaxed);
  if (empty_path >= 0) {
    if (::linkat(fd, "", AT_FDCWD, dest, AT_EMPTY_PATH) == 0) {
      if (empty_path == 0) g_link_empty_path.store(1, std::memory_order_relaxed);
      return 0;
    }
    // ENOENT is also the answer of a kernel that refuses the form; once it has worked, the answer
    // is about `dest`.
    if (empty_path == 1 || errno != ENOENT) return -1;
  }
  char proc_name[48];
  std::snprintf(proc_name, sizeof proc_name, "/proc/self/fd/%d", fd);
  if (::linkat(AT_FDCWD, proc_name, AT_FDCWD, dest, AT_SYMLINK_FOLLOW) != 0) return -1;
  // The /proc name served where the empty path did not: the form is refused here.
  if (empty_path == 0) g_link_empty_path.store(-1, std::memory_order_relaxed);
  return 0;
}
#endif

int write_unnamed_then_link(const std::filesystem::path& dest, std::span<const std::string_view> parts,
                            int* taken = nullptr) {
  if (taken != nullptr) *taken = -1;
#if defined(O_TMPFILE)
  const std::filesystem::path dir = dest.parent_path();
  const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
  if (fd < 0) return kNoUnnamedFile;
  int err = write_all(fd, parts);
  if (err == 0) {
    if (link_descriptor(fd, dest.c_str()) != 0) {
      if (errno == EEXIST && taken != nullptr) {
        *taken = fd;
        return kNoUnnamedFile;
      }
      err = errno == EEXIST || errno == ENOENT || errno == EPERM || errno == EXDEV ? kNoUnnamedFile : errno;
    } else if (::close(fd) != 0) {
      err = errno;
      ::unlink(dest.c_str());  // ours: the name was free a moment ago
      return err;
    } else {
      return 0;
    }
  }
  ::close(fd);
  return err;
#else
  (void)dest;
  (void)parts;
  return kNoUnnamedFile;
#endif
}

// The names written lately by this process, as hashes in a small table (a slot per hash, the
// latest writer's). A name not among them is most likely new (the index of a request not seen
// before): its file is written and linked into place without a look at the name first, which
// costs as much as the link's own. A name among them (the same request again) is looked at
// first, since its bytes may be there already. Either order gives the same files; a slot
// overwritten, or a hash shared by two names, changes only which one is taken.
constexpr std::size_t kRecentNames = 256;
std::atomic<uint64_t> g_recent_names[kRecentNames];

uint64_t name_hash(const std::filesystem::path& dest) {
  return std::hash<std::string_view>{}(dest.native()) | 1;  // 0 marks an empty slot
}

bool written_lately(uint64_t hash) {
  return g_recent_names[hash % kRecentNames].load(std::memory_order_relaxed) == hash;
}

void note_written(uint64_t hash) { g_recent_names[hash % kRecentNames].store(hash, std::memory_order_relaxed); }

int write_new_or_replace(const std::filesystem::path& dest, std::span<const std::string_view> parts, bool& made) {
  bool tried_unnamed = false;
  Fd written{-1};  // the bytes written already to a file of no name, when `dest` was taken
  if (!written_lately(name_hash(dest))) {
    tried_unnamed = true;
    if (const int err = write_unnamed_then_link(dest, parts, &written.fd); err != kNoUnnamedFile) {
      made = err == 0;  // linked: the name was free
      return err;
    }
  }
  // Writing the very bytes that are there already would only cost a new file and the removal
  // of the old one (the same content written again and again, as with a repeated request).
  uint64_t size = 0;
  for (std::string_view part : parts) size += part.size();
  bool missing = false;
  if (Fd existing{open_if_same_size(dest, size, &missing)}; existing.fd >= 0) {
    // The last part first (see kTailFirst).
    bool same = parts.empty() || next_bytes_are(existing.fd, parts.back(), size - parts.back().size());
    for (std::string_view part : parts) same = same && next_bytes_are(existing.fd, part);
    if (same && at_end(existing.fd)) return 0;
  }
  // An unnamed file refused a moment ago (not offered here, or the name was taken) is not tried
  // again: the temporary name.
  if (missing && !tried_unnamed) {
    if (const int err = write_unnamed_then_link(dest, parts); err != kNoUnnamedFile) {
      made = err == 0;
      return err;
    }
  }

  const auto tmp = temp_path_for(dest);
#if defined(O_TMPFILE)
  // The file written a moment ago goes in under the temporary name, then into place.
  if (written.fd >= 0 && link_descriptor(written.fd, tmp.c_str()) == 0) {
    const int fd = std::exchange(written.fd, -1);
    return finish(tmp, dest, ::close(fd) == 0 ? 0 : errno, made, missing);
  }
#endif
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return errno;
  int err = write_all(fd, parts);
  if (::close(fd) != 0 && err == 0) err = errno;
  return finish(tmp, dest, err, made, missing);
}

}  // namespace

std::optional<long> temp_file_writer(std::string_view name) {
  // ".{name}.{pid}.{counter}.tmp", the name at least one byte.
  constexpr std::string_view kEnd = ".tmp";
  if (name.size() < 1 + 1 + 1 + 2 + 1 + kEnd.size() || name[0] != '.' || !name.ends_with(kEnd)) return std::nullopt;
  std::string_view rest = name.substr(0, name.size() - kEnd.size());
  const auto digits_before = [&](std::string_view& text) -> std::optional<std::string_view> {
    const size_t dot = text.rfind('.');
    if (dot == std::string_view::npos || dot + 1 == text.size()) return std::nullopt;
    const std::string_view digits = text.substr(dot + 1);
    if (digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    text = text.substr(0, dot);
    return digits;
  };
  if (!digits_before(rest)) return std::nullopt;  // the counter
  const auto pid = digits_before(rest);
  if (!pid || pid->size() > 9 || rest.size() < 2) return std::nullopt;  // pid, then ".{name}"
  long value = 0;
  for (char c : *pid) value = value * 10 + (c - '0');
  if (value <= 0) return std::nullopt;
  return value;
}

namespace {

// Removes the temporary files in the directory open as `dfd` whose writers are gone; closes it.
size_t remove_stale_temp_files_in(int dfd) {
  if (dfd < 0) return 0;
  DIR* d = ::fdopendir(dfd);
  if (d == nullptr) {
    ::close(dfd);
    return 0;
  }
  const long self = static_cast<long>(::getpid());
  size_t removed = 0;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    const auto writer = temp_file_writer(name);
    if (!writer || *writer == self) continue;
    // Alive, or alive under another user (EPERM): the file may still be written.
    if (::kill(static_cast<pid_t>(*writer), 0) == 0 || errno != ESRCH) continue;
    struct stat st {};
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::unlinkat(dfd, e->d_name, 0) == 0) ++removed;
  }
  ::closedir(d);
  return removed;
}

}  // namespace

size_t remove_stale_temp_files(const std::filesystem::path& dir) {
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  size_t removed = remove_stale_temp_files_in(::open(temp_dir_of(dir).c_str(), kFlags | O_NOFOLLOW));
  // Where the temporary-file directory cannot serve, writers put their temporary files beside
  // the finished ones: only then is the directory itself listed.
  if (temp_dir_state(dir) == TempDir::Unusable) {
    removed += remove_stale_temp_files_in(::open(dir.empty() ? "." : dir.c_str(), kFlags));
  }
  return removed;
}

namespace {

// The names of files that writes of this process made and their maker may still take back (see
// MadeFiles), each with its maker's mark. Any other write of such a name lets go of the mark.
struct Marks {
  std::mutex mu;
  std::unordered_map<std::string, uint64_t> by_name;
};
Marks& marks() {
  static Marks* m = new Marks;  // never destroyed: threads may write files while the process exits
  return *m;
}
std::atomic<size_t> g_marked{0};  // names in `marks`: a write looks there only when there are some
std::atomic<uint64_t> g_next_maker{1};

}  // namespace

MadeFiles::MadeFiles() : maker_(g_next_maker.fetch_add(1, std::memory_order_relaxed)) {}

MadeFiles::~MadeFiles() {
  if (runtime::stop_requested()) take_back();
  else let_go();
}

void MadeFiles::take_back() {
  if (names_.empty()) return;
  {
    Marks& m = marks();
    std::lock_guard lock(m.mu);
    for (const auto& path : made_) {
      const auto it = m.by_name.find(path.filename().native());
      if (it != m.by_name.end() && it->second == maker_) ::unlink(path.c_str());
    }
  }
  made_.clear();
  let_go();
}

void MadeFiles::let_go() {
  if (names_.empty()) return;
  Marks& m = marks();
  std::lock_guard lock(m.mu);
  for (const auto& name : names_) {
    const auto it = m.by_name.find(name);
    if (it == m.by_name.end() || it->second != maker_) continue;
    m.by_name.erase(it);
    g_marked.fetch_sub(1, std::memory_order_relaxed);
  }
  names_.clear();
}

NameWrite::NameWrite(const std::filesystem::path& dest, MadeFiles* made) : dest_(dest), made_files_(made) {
  if (made_files_ == nullptr) return;
  // Marked before the name is looked at: a write of it by another maker from now on takes the
  // mark over (and may find this one's file and count on it).
  std::string name = dest.filename().native();
  Marks& m = marks();
  std::lock_guard lock(m.mu);
  auto [it, added] = m.by_name.try_emplace(name, made_files_->maker_);
  if (added) g_marked.fetch_add(1, std::memory_order_relaxed);
  it->second = made_files_->maker_;
  made_files_->names_.push_back(std::move(name));
}

NameWrite::~NameWrite() {
  if (made_files_ != nullptr) {
    if (made_) return;
    // A file this maker made earlier under the name (the same file in another directory) keeps the mark.
    const auto same_name = [&](const std::filesystem::path& p) { return p.filename() == dest_.filename(); };
    if (std::any_of(made_files_->made_.begin(), made_files_->made_.end(), same_name)) return;
  } else if (g_marked.load(std::memory_order_relaxed) == 0) {
    return;
  }
  // The file at the name is not a file the marking maker made (or this writer may count on it):
  // that maker may not take it back.
  Marks& m = marks();
  std::lock_guard lock(m.mu);
  const auto it = m.by_name.find(dest_.filename().native());
  if (it == m.by_name.end()) return;
  if (made_files_ != nullptr && it->second != made_files_->maker_) return;  // another's mark: taken over already
  m.by_name.erase(it);
  g_marked.fetch_sub(1, std::memory_order_relaxed);
}

void NameWrite::made() {
  made_ = true;
  if (made_files_ != nullptr) made_files_->made_.push_back(dest_);
}

int write_file_atomic(const std::filesystem::path& dest, std::span<const std::string_view> parts, MadeFiles* made) {
  NameWrite write(dest, made);
  bool fresh = false;
  const int err = write_new_or_replace(dest, parts, fresh);
  if (err == 0) note_written(name_hash(dest));
  if (err == 0 && fresh) write.made();
  return err;
}

namespace {
int copy_into(const std::filesystem::path& src, const std::filesystem::path& dest, NameWrite& write) {
  if (same_content(src, dest)) return 0;
  const auto tmp = temp_path_for(dest);
  std::error_code ec;
  std::filesystem::copy_file(src, tmp, std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) {
    const int err = ec.value() != 0 ? ec.value() : EIO;
    std::filesystem::remove(tmp, ec);
    return err;
  }
  bool fresh = false;
  const int err = finish(tmp, dest, 0, fresh);
  if (err == 0 && fresh) write.made();
  return err;
}
}  // namespace

int copy_file_atomic(const std::filesystem::path& src, const std::filesystem::path& dest, MadeFiles* made) {
  NameWrite write(dest, made);
  return copy_into(src, dest, write);
}

int link_or_copy_file_atomic(const std::filesystem::path& src, const std::filesystem::path& dest, MadeFiles* made) {
  NameWrite write(dest, made);
  // Following a symbolic link at `src`, as a copy reads through it. A name already taken, or a
  // file system without links between these places, takes the copy (which also leaves a `dest`
  // of the same bytes alone).
  if (::linkat(AT_FDCWD, src.c_str(), AT_FDCWD, dest.c_str(), AT_SYMLINK_FOLLOW) == 0) {
    write.made();
    return 0;
  }
  return copy_into(src, dest, write);
}

}  // namespace vz::dava
