// Reading files: a whole file at once, or a regular file in blocks read ahead on a thread.
#pragma once

#include <tl/expected.hpp>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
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

// Hands out an open regular file in blocks of `block_size` bytes, the last one shorter: the
// blocks that reads of `block_size` bytes give, as a regular file fills every read but the last.
// The file is read in steps of kStep bytes straight into the blocks; the first step on the
// caller's thread, the rest (for a file larger than one step) on a thread of its own that keeps
// at most kAhead steps ready. A read that fails ends the file with its error number after the
// blocks of the steps before it (those of the failed step are dropped). The descriptor stays the
// caller's: it must stay open until the reader is destroyed, which stops and joins the thread.
class FileBlockReader {
 public:
  static constexpr std::size_t kStep = std::size_t{1} << 20;
  static constexpr std::size_t kAhead = 8;

  FileBlockReader(int fd, std::size_t block_size);
  ~FileBlockReader();
  FileBlockReader(const FileBlockReader&) = delete;
  FileBlockReader& operator=(const FileBlockReader&) = delete;

  // The next block, none at the end (and after it), or the error number of the failed read.
  tl::expected<std::optional<std::string>, int> next();

 private:
  struct Step {
    std::vector<std::string> blocks;
    int error = 0;     // the read failed with this error number (the blocks are dropped)
    bool end = false;  // the file ended in this step
  };
  Step read_step(std::size_t bytes) const;  // up to `bytes` (whole blocks), until the end or an error
  void run();

  const int fd_;
  const std::size_t block_size_;
  Step current_;
  std::size_t taken_ = 0;  // blocks of current_ handed out
  bool started_ = false;   // the first step was read
  std::mutex mu_;
  std::condition_variable ready_cv_, room_cv_;
  std::deque<Step> ready_;  // steps read ahead, in order; the last one may end the file
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace vz
