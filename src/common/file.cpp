#include "common/file.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <new>
#include <system_error>

namespace vz {

tl::expected<std::string, FileReadError> read_whole_file(const std::string& path) {
  // A NUL would cut the name short and open another file.
  if (path.find('\0') != std::string::npos) return tl::unexpected(FileReadError{false, EINVAL});
  // Without blocking: a FIFO would wait for a writer for ever.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return tl::unexpected(FileReadError{false, errno});
  if (const int kind_error = regular_file_error(fd); kind_error != 0) {
    ::close(fd);
    return tl::unexpected(FileReadError{true, kind_error});
  }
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

int regular_file_error(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return errno;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  return S_ISREG(st.st_mode) ? 0 : EINVAL;
}

ContiguousCopy::ContiguousCopy(std::size_t capacity) : capacity_(capacity) {
  // Mapped on its own, so that it goes back to the system whole when the run lets go of it. In
  // small pages, also where the system would give 2 MiB ones unasked: the reading thread takes
  // their faults, off the consumer's path. A 2 MiB page is cleared whole at its first touch, and
  // where the host has taken free memory back (a balloon's free-page reporting) that clearing
  // runs several times slower than the read itself: the consumer then waited on the reader for
  // most of a 64 MiB file.
  if (capacity >= (std::size_t{2} << 20)) {
    void* raw = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw != MAP_FAILED) {
#ifdef MADV_NOHUGEPAGE
      ::madvise(raw, capacity, MADV_NOHUGEPAGE);  // a hint: nothing depends on it
#endif
      data_ = static_cast<char*>(raw);
      mapped_ = capacity;
      return;
    }
  }
  // Where memory is short there is no copy (data() is null); the blocks are read all the same.
  data_ = new (std::nothrow) char[std::max<std::size_t>(capacity, 1)];
  if (data_ == nullptr) capacity_ = 0;
}

ContiguousCopy::~ContiguousCopy() {
  if (mapped_ != 0) {
    ::munmap(data_, mapped_);
  } else {
    delete[] data_;
  }
}

FileBlockReader::FileBlockReader(int fd, std::size_t block_size, bool contiguous)
    : fd_(fd), block_size_(std::max<std::size_t>(block_size, 1)), contiguous_(contiguous) {}

FileBlockReader::~FileBlockReader() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  room_cv_.notify_all();
  thread_.join();
}

FileBlockReader::Step FileBlockReader::read_step(std::size_t bytes) {
  Step step;
  step.offset = read_offset_;
  const std::size_t count = std::max<std::size_t>(1, bytes / block_size_);
  if (copy_ && !copy_->stopped() && read_offset_ <= copy_->capacity() &&
      count * block_size_ <= copy_->capacity() - read_offset_) {
    // Straight into the contiguous copy; the blocks are cut from there. Memory first, then the read:
    // a step that cannot have its memory has read nothing.
    step.sizes.reserve(count);
    char* const base = copy_->data() + read_offset_;
    const std::size_t capacity = count * block_size_;
    std::size_t filled = 0;
    while (filled < capacity) {
      const ssize_t n = ::read(fd_, base + filled, capacity - filled);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        step.error = errno;
        return step;
      }
      if (n == 0) {
        step.end = true;
        break;
      }
      filled += static_cast<std::size_t>(n);
    }
    // The blocks stay in the copy only.
    for (std::size_t at = 0; at < filled; at += block_size_) step.sizes.push_back(std::min(block_size_, filled - at));
    step.copied = step.sizes.size();
    read_offset_ += filled;
    return step;
  }
  step.blocks.resize(count);
  for (auto& b : step.blocks) b.resize(block_size_);
  std::vector<iovec> iov(std::min<std::size_t>(count, IOV_MAX));
  const std::size_t capacity = count * block_size_;
  std::size_t filled = 0;
  while (filled < capacity) {
    std::size_t index = filled / block_size_;
    std::size_t offset = filled % block_size_;
    std::size_t n_iov = 0;
    for (; n_iov < iov.size() && index < count; ++n_iov, ++index, offset = 0) {
      iov[n_iov].iov_base = step.blocks[index].data() + offset;
      iov[n_iov].iov_len = block_size_ - offset;
    }
    const ssize_t n = ::readv(fd_, iov.data(), static_cast<int>(n_iov));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      step.error = errno;
      step.blocks.clear();
      return step;
    }
    if (n == 0) {
      step.end = true;
      break;
    }
    filled += static_cast<std::size_t>(n);
  }
  std::size_t used = filled / block_size_;
  if (const std::size_t rest = filled % block_size_; rest != 0) step.blocks[used++].resize(rest);
  step.blocks.resize(used);
  read_offset_ += filled;
  // The blocks that fit go to the contiguous copy as well, unless it was stopped.
  if (copy_ && !copy_->stopped() && step.offset < copy_->capacity()) {
    char* at = copy_->data() + step.offset;
    for (const std::string& b : step.blocks) {
      if (static_cast<std::size_t>(at - copy_->data()) + b.size() > copy_->capacity()) break;
      std::memcpy(at, b.data(), b.size());
      at += b.size();
      ++step.copied;
    }
  }
  return step;
}

void FileBlockReader::run() {
  // Signals stay with the caller's threads.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mu_);
      room_cv_.wait(lock, [this] { return stop_ || ready_count_ < kAhead; });
      if (stop_) return;
    }
    Step step;
    try {
      step = read_step(kStep);
    } catch (const std::bad_alloc&) {
      // Nothing of the step was read (its memory comes first): the caller's thread goes on from
      // here after the steps ready, and needs none of this thread's memory for it.
      {
        std::lock_guard<std::mutex> lock(mu_);
        handed_over_ = true;
      }
      ready_cv_.notify_one();
      return;
    }
    const bool last = step.end || step.error != 0;
    {
      std::lock_guard<std::mutex> lock(mu_);
      ready_[(ready_head_ + ready_count_) % kAhead] = std::move(step);
      ++ready_count_;
    }
    ready_cv_.notify_one();
    if (last) return;
  }
}

tl::expected<std::optional<FileBlockReader::Block>, int> FileBlockReader::next() {
  for (;;) {
    if (taken_ < current_.count()) {
      Block block;
      block.only_in_copy = current_.blocks.empty();
      if (taken_ < current_.copied) {
        const std::size_t size = block.only_in_copy ? current_.sizes[taken_] : current_.blocks[taken_].size();
        block.copy = std::string_view(copy_->data() + current_.offset + taken_ * block_size_, size);
        block.copy_owner = copy_;
      }
      if (!block.only_in_copy) block.bytes = std::move(current_.blocks[taken_]);
      ++taken_;
      return std::optional<Block>(std::move(block));
    }
    if (current_.error != 0) return tl::unexpected(current_.error);
    if (current_.end) return std::optional<Block>();
    taken_ = 0;
    if (!started_) {
      // The first step on this thread, sized for the file (a small file needs no thread); one
      // byte more than the file holds, so that its end is seen in this step.
      started_ = true;
      struct stat st {};
      std::size_t bytes = kStep;
      if (::fstat(fd_, &st) == 0 && st.st_size >= 0) {
        const auto size = static_cast<std::uint64_t>(st.st_size);
        if (size < kStep) bytes = static_cast<std::size_t>((size + 1 + block_size_ - 1) / block_size_ * block_size_);
        // Whole steps fit: read straight into it, the last one too.
        if (contiguous_ && size > 0 && size <= SIZE_MAX / 2) {
          copy_ = std::make_shared<ContiguousCopy>((size + kStep - 1) / kStep * kStep);
          if (copy_->data() == nullptr) copy_.reset();
        }
      }
      current_ = read_step(bytes);
      if (!current_.end && current_.error == 0) {
        try {
          thread_ = std::thread([this] { run(); });
        } catch (const std::system_error&) {
          on_caller_ = true;  // no thread to be had: the other steps are read on this one
        } catch (const std::bad_alloc&) {
          on_caller_ = true;
        }
      }
      continue;
    }
    if (on_caller_) {
      current_ = read_step(kStep);
      continue;
    }
    {
      std::unique_lock<std::mutex> lock(mu_);
      ready_cv_.wait(lock, [this] { return ready_count_ > 0 || handed_over_; });
      if (ready_count_ > 0) {
        current_ = std::move(ready_[ready_head_]);
        ready_head_ = (ready_head_ + 1) % kAhead;
        --ready_count_;
      } else {
        on_caller_ = true;  // the thread has ended; the next step is where it stopped
      }
    }
    if (on_caller_) current_ = read_step(kStep);
    else room_cv_.notify_one();
  }
}

}  // namespace vz
