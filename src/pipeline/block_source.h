// Blocks of pipeline input and the sources that yield them.
#pragma once

#include <tl/expected.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/file.h"

namespace vz::pipeline {

// One block of input: either an owned buffer, or a view into memory kept alive by `keeper`
// (for example a caller's immutable bytes object), so large inputs are not copied.
class Block {
 public:
  Block() = default;
  explicit Block(std::string owned) : owned_(std::move(owned)), view_(owned_) {}
  Block(std::string_view view, std::shared_ptr<const void> keeper) : view_(view), keeper_(std::move(keeper)) {}
  Block(Block&& o) noexcept { *this = std::move(o); }
  Block& operator=(Block&& o) noexcept {
    bool owned = o.keeper_ == nullptr;
    owned_ = std::move(o.owned_);
    keeper_ = std::move(o.keeper_);
    view_ = owned ? std::string_view(owned_) : o.view_;
    o.view_ = {};
    copy_ = std::exchange(o.copy_, {});
    copy_owner_ = std::move(o.copy_owner_);
    return *this;
  }
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;

  std::string_view data() const { return view_; }
  size_t size() const { return view_.size(); }
  bool empty() const { return view_.empty(); }
  // Whether the bytes belong to someone else (a view kept alive by its keeper).
  bool is_view() const { return keeper_ != nullptr; }
  const std::shared_ptr<const void>& keeper() const { return keeper_; }
  // The same bytes once more in a file's contiguous copy (see ContiguousCopy), where a chunker may
  // borrow them across blocks; empty when they are not there.
  std::string_view contiguous_copy() const { return copy_; }
  const std::shared_ptr<ContiguousCopy>& contiguous_copy_owner() const { return copy_owner_; }
  void set_contiguous_copy(std::string_view copy, std::shared_ptr<ContiguousCopy> owner) {
    copy_ = copy;
    copy_owner_ = std::move(owner);
  }

  // The bytes as an owned buffer (moved when owned, copied when a view).
  std::string take() && {
    if (keeper_ == nullptr) return std::move(owned_);
    return std::string(view_);
  }

 private:
  std::string owned_;
  std::string_view view_;
  std::shared_ptr<const void> keeper_;
  std::string_view copy_;
  std::shared_ptr<ContiguousCopy> copy_owner_;
};

// Why the next block could not be read: the kind of failure as the caller's side names it (for a
// Python input the exception's name, such as "TypeError"; empty when there is none) and its message.
struct InputError {
  InputError(std::string message) : message(std::move(message)) {}
  InputError(std::string kind, std::string message) : kind(std::move(kind)), message(std::move(message)) {}
  std::string kind;
  std::string message;

  // "TypeError: message", or the message alone when there is no kind.
  std::string display() const { return kind.empty() ? message : kind + ": " + message; }
};

// A source of input blocks. next_block gives the next block, none at the end, or the input error.
class BlockSource {
 public:
  virtual ~BlockSource() = default;
  virtual tl::expected<std::optional<Block>, InputError> next_block() = 0;
  // How many bytes the input holds, when the source knows before reading it (a regular file's
  // size): a hint for sizing, never a limit; the blocks are what counts.
  virtual std::optional<std::uint64_t> size_hint() const { return std::nullopt; }
  // Asks the source to put the blocks it reads once more into one contiguous copy when it can
  // (see Block::contiguous_copy). Before the first block.
  virtual void want_contiguous_copy() {}
  // Whether reading a block runs the caller's code (an iterator of theirs), which may write
  // records or output of its own between the run's.
  virtual bool runs_callers_code() const { return false; }
};

// Yields one buffer as a single block, then none; never fails.
class SingleBlockSource final : public BlockSource {
 public:
  explicit SingleBlockSource(Block block) : block_(std::move(block)) {}
  tl::expected<std::optional<Block>, InputError> next_block() override {
    if (done_) return std::optional<Block>();
    done_ = true;
    return std::optional<Block>(std::move(block_));
  }

 private:
  Block block_;
  bool done_ = false;
};

}  // namespace vz::pipeline
