// Inputs of the fingerprinting functions: a bytes object, an iterator of bytes blocks, or the path
// of a regular file read in 8192-byte blocks.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "common/file.h"
#include "pipeline/block_source.h"
#include "python/async_bridge.h"

namespace vz::py {

constexpr size_t kInputBlockSize = 8192;

class InputSource final : public pipeline::BlockSource {
 public:
  // Classifies the caller's input (lock held); raises the input's Python error.
  static std::unique_ptr<InputSource> classify(PyObject* input);
  ~InputSource() override;

  // The next block, none at the end, or the Python exception of the failure.
  Outcome<std::optional<pipeline::Block>> next_chunk();
  // The same, with the failure as the pipeline's input error (the exception's name and text).
  tl::expected<std::optional<pipeline::Block>, pipeline::InputError> next_block() override;
  // A regular file's size when it was opened.
  std::optional<std::uint64_t> size_hint() const override;
  // A regular file's blocks also go to one contiguous copy.
  void want_contiguous_copy() override { contiguous_ = true; }
  bool runs_callers_code() const override { return kind_ == Kind::Iterator; }
  // The exception that ended the input through next_block when it is no error but a request to
  // stop (KeyboardInterrupt, SystemExit: not an Exception); the caller raises it unchanged.
  std::optional<Failure> interrupt() const { return interrupt_; }
  // The exception (an Exception) that ended the input through next_block: the cause of the input
  // error the run ends with.
  std::shared_ptr<SharedRef> cause() const { return cause_; }

 private:
  enum class Kind { Iterator, File, Bytes };
  InputSource() = default;
  // The iterator's next item (lock held).
  Outcome<std::optional<pipeline::Block>> next_item();

  Kind kind_ = Kind::Bytes;
  std::shared_ptr<SharedRef> object_;  // the iterator's __next__ or the bytes object
  int fd_ = -1;
  std::uint64_t file_size_ = 0;
  bool contiguous_ = false;
  bool consumed_ = false;
  std::optional<Failure> interrupt_;
  std::shared_ptr<SharedRef> cause_;
  // A regular file is read ahead in large reads on a thread of its own, in the blocks that
  // 8192-byte reads would give. Destroyed before the descriptor is closed.
  std::unique_ptr<FileBlockReader> reader_;
};

}  // namespace vz::py
