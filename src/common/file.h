// Reading files: a whole file at once, or a regular file in blocks read ahead on a thread.
#pragma once

#include <tl/expected.hpp>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <string_view>
#include <vector>

namespace vz {

// Why a file could not be read: whether it was opened, and the system's error number (EINVAL,
// unopened, for a name holding NUL).
struct FileReadError {
  bool opened;
  int error;
};

// Reads a regular file whole; the file is opened without blocking, so a FIFO fails at once.
tl::expected<std::string, FileReadError> read_whole_file(const std::string& path);

// 0 when the open descriptor is a regular file; else the error its use fails with: EISDIR for a
// directory, EINVAL for any other kind (a FIFO, a device: reading it may never end), or fstat's.
int regular_file_error(int fd);

// A file's bytes once more, in one piece, filled as a FileBlockReader reads the file: borrowed
// across blocks, it spares a chunker a copy of its own. Its pages cost nothing until filled; once
// stop() is called, no further blocks go in.
class ContiguousCopy {
 public:
  explicit ContiguousCopy(std::size_t capacity);
  ~ContiguousCopy();
  ContiguousCopy(const ContiguousCopy&) = delete;
  ContiguousCopy& operator=(const ContiguousCopy&) = delete;

  char* data() const { return data_; }
  std::size_t capacity() const { return capacity_; }
  void stop() { stopped_.store(true, std::memory_order_relaxed); }
  bool stopped() const { return stopped_.load(std::memory_order_relaxed); }

 private:
  char* data_ = nullptr;
  std::size_t capacity_ = 0;
  std::size_t mapped_ = 0;  // the length mapped, when mapped (else allocated)
  std::atomic<bool> stopped_{false};
};

// Hands out an open regular file in blocks of `block_size` bytes, the last one shorter: the
// blocks that reads of `block_size` bytes give, as a regular file fills every read but the last.
// The file is read in steps of kStep bytes straight into the blocks; the first step on the
// caller's thread, the rest (for a file larger than one step) on a thread of its own that keeps
// at most kAhead steps ready (where no thread can be started, or the thread cannot have the memory
// for its next step, the caller's thread reads the rest).
// A read that fails ends the file with its error number after the blocks of the steps before it
// (those of the failed step are dropped). The descriptor stays the caller's: it must stay open
// until the reader is destroyed, which stops and joins the thread.
class FileBlockReader {
 public:
  static constexpr std::size_t kStep = std::size_t{1} << 20;
  static constexpr std::size_t kAhead = 8;

  // One block: its bytes, and the same bytes in the contiguous copy when they went there. A block
  // read straight into the copy is there only (`bytes` empty): the copy owner keeps it.
  struct Block {
    std::string bytes;
    std::string_view copy;
    std::shared_ptr<ContiguousCopy> copy_owner;
    bool only_in_copy = false;
    std::string_view data() const { return only_in_copy ? copy : std::string_view(bytes); }
  };

  // `contiguous`: the blocks also go to a ContiguousCopy sized for the file (while it is not stopped
  // and they fit).
  FileBlockReader(int fd, std::size_t block_size, bool contiguous = false);
  ~FileBlockReader();
  FileBlockReader(const FileBlockReader&) = delete;
  FileBlockReader& operator=(const FileBlockReader&) = delete;

  // The next block, none at the end (and after it), or the error number of the failed read.
  tl::expected<std::optional<Block>, int> next();

 private:
  struct Step {
    std::vector<std::string> blocks;
    std::vector<std::size_t> sizes;  // read straight into the contiguous copy: the blocks' sizes
    std::size_t copied = 0;  // the first `copied` blocks are in the contiguous copy too
    std::size_t count() const { return blocks.empty() ? sizes.size() : blocks.size(); }
    std::uint64_t offset = 0;  // the file offset of the first block
    int error = 0;     // the read failed with this error number (the blocks are dropped)
    bool end = false;  // the file ended in this step
  };
  Step read_step(std::size_t bytes);  // up to `bytes` (whole blocks), until the end or an error
  void run();

  const int fd_;
  const std::size_t block_size_;
  const bool contiguous_;
  std::shared_ptr<ContiguousCopy> copy_;  // made with the first step
  std::uint64_t read_offset_ = 0;        // where the next step starts (the reading thread's)
  Step current_;
  std::size_t taken_ = 0;  // blocks of current_ handed out
  bool started_ = false;   // the first step was read
  bool on_caller_ = false;  // no thread (any more): every step is read by next()
  std::mutex mu_;
  std::condition_variable ready_cv_, room_cv_;
  // Steps read ahead, in order (a ring, so that handing one over needs no memory); the last one
  // may end the file.
  std::array<Step, kAhead> ready_;
  std::size_t ready_head_ = 0, ready_count_ = 0;
  bool handed_over_ = false;  // the thread stopped short of memory: the caller reads on
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace vz
