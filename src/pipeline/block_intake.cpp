#include "pipeline/block_intake.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "common/log.h"
#include "common/utf8.h"
#include "pipeline/text_normalizer.h"

namespace vz::pipeline {
namespace {

// Input beyond this many bytes is hashed (and borrowed blocks copied) on a helper thread.
constexpr std::uint64_t kParallelMinimum = 1 << 20;

// Whether a string keeps its bytes inside itself (a short one), so that they move with it.
bool holds_bytes_inline(const std::string& s) {
  const auto* object = reinterpret_cast<const char*>(&s);
  return s.data() >= object && s.data() < object + sizeof(s);
}

// SHA-256 over the run's blocks, in order. Once the input has grown large it moves to a helper
// thread so that hashing overlaps normalisation and chunking; the thread also makes the run's own
// copies of borrowed blocks. The helper never logs (a log record may need the interpreter lock,
// which the run's thread can hold while it waits): it is used only while the SHA-256 processor's
// debug records are off, and empty blocks, which the processor only warns about, stay here.
class Hasher {
 public:
  explicit Hasher(bool include_chunk_size) : sha_(include_chunk_size) {}
  ~Hasher() { join(); }

  // `data` must stay valid and unchanged until finalize(); `copy_into`, when given, receives a
  // copy of it (it must not be read before finalize()).
  void add(std::string_view data, std::string* copy_into) {
    seen_ += data.size();
    if (!thread_.joinable() && (data.empty() || seen_ < kParallelMinimum || !may_go_parallel())) {
      (void)sha_.process_chunk(data);
      if (copy_into != nullptr) copy_into->assign(data);
      return;
    }
    if (data.empty()) {
      (void)sha_.process_chunk(data);  // changes nothing; only its warning
      return;
    }
    if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
    // Small blocks go over in batches, so that the helper is not woken for every one of them.
    batch_.push_back(Task{data, copy_into});
    batch_bytes_ += data.size();
    if (batch_bytes_ >= kBatchBytes) flush();
  }

  tl::expected<Sha256Digest, ProcessorError> finalize() {
    flush();
    join();
    return sha_.finalize();
  }

 private:
  struct Task {
    std::string_view data;
    std::string* copy_into;
  };

  static bool may_go_parallel() {
    return !log::enabled_settled(log::Level::Debug, "voroved::sha256_processor") &&
           !log::enabled_settled(log::Level::Debug, "streaming_core::sha256_processor");
  }

  void loop() {
    for (;;) {
      Task task;
      {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [this] { return !queue_.empty() || done_; });
        if (queue_.empty()) return;
        task = queue_.front();
        queue_.pop_front();
      }
      (void)sha_.process_chunk(task.data);
      if (task.copy_into != nullptr) task.copy_into->assign(task.data);
    }
  }

  static constexpr std::size_t kBatchBytes = 256 * 1024;

  void flush() {
    if (batch_.empty()) return;
    bool idle;
    {
      std::lock_guard<std::mutex> lock(mu_);
      idle = queue_.empty();  // the helper waits only on an empty queue
      for (const Task& t : batch_) queue_.push_back(t);
    }
    batch_.clear();
    batch_bytes_ = 0;
    if (idle) cv_.notify_one();
  }

  void join() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard<std::mutex> lock(mu_);
      done_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }

  Sha256Processor sha_;
  std::uint64_t seen_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Task> queue_;
  std::vector<Task> batch_;  // handed to the helper once large enough
  std::size_t batch_bytes_ = 0;
  bool done_ = false;
};

// Runs `work` on a helper thread when `parallel` holds (else at once) and joins it when the scope
// ends. The work must not log.
class Joined {
 public:
  template <class F>
  Joined(bool parallel, F work) {
    if (parallel) thread_ = std::thread(std::move(work));
    else work();
  }
  ~Joined() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::thread thread_;
};

}  // namespace

struct BlockIntake::Helpers {
  explicit Helpers(bool include_chunk_size) : hasher(include_chunk_size) {}
  Hasher hasher;
  std::deque<Joined> copiers;
};

BlockIntake::BlockIntake(RunContext& ctx)
    : ctx_(ctx), helpers_(std::make_unique<Helpers>(ctx.config.sha256.include_chunk_size.value_or(false))) {}

BlockIntake::~BlockIntake() = default;

void BlockIntake::reserve_for_expected() {
  // Enough chunks for their rate to say what the input cuts like.
  constexpr std::size_t kSampleChunks = 256;
  const std::uint64_t total = *expected_bytes_;
  const std::uint64_t seen = ctx_.input_bytes;
  expected_bytes_.reset();
  dava::FingerprintMap& map = ctx_.fingerprints;
  if (map.size() < kSampleChunks || total < 4 * seen) return;
  // An eighth above the rate so far, but never more than fit: every chunk is at least a window long.
  const double per_byte = static_cast<double>(map.size()) / static_cast<double>(seen);
  const auto likely = static_cast<std::size_t>(static_cast<double>(total) * per_byte * 1.125) + 16;
  const std::size_t n = std::min<std::uint64_t>(likely, total / std::max<std::size_t>(ctx_.window, 1) + 1);
  if (n > 2 * map.size()) map.reserve(n);
}

// A file read into a contiguous copy as well is chunked from that copy, which the chunker borrows
// as one piece instead of copying block after block into storage of its own. While every block
// goes to the chunker as read, the copy holds the bytes already. From the first block that
// normalising changes on, each block as processed is written into the copy where the text so far
// ends: never beyond the end of the block as read (the file's reader may be filling the copy
// further on), and into pages the reader has filled already. A block that would go beyond, or
// that did not come with the copy, ends it: the chunker copies from then on.
void BlockIntake::lend_from_contiguous_copy(IntakeBlock& in, std::string_view contiguous,
                                            const std::shared_ptr<ContiguousCopy>& owner) {
  if (!lend_contiguous_) return;
  if (!owner) {
    lend_contiguous_ = false;
    return;
  }
  const std::size_t raw_at = static_cast<std::size_t>(contiguous.data() - owner->data());
  if (ctx_.is_json || contiguous.size() != in.raw.size() || lent_end_ > raw_at ||
      in.text.size() > raw_at + in.raw.size() - lent_end_) {
    lend_contiguous_ = false;
    owner->stop();
    return;
  }
  char* at = owner->data() + lent_end_;
  if (at != contiguous.data() || in.normalized) std::memcpy(at, in.text.data(), in.text.size());
  lent_end_ += in.text.size();
  // The text is now the copy's, which stays as long as its keeper: no normalised text of the
  // block's own for the chunker to lend.
  in.text = std::string_view(at, in.text.size());
  in.keeper = owner;
  in.normalized = false;
  in.lendable = false;
}

IntakeBlock BlockIntake::take(Block block) {
  // The start of the input taken in so far (1 MiB): room for the rest of a long one.
  if (expected_bytes_ && ctx_.input_bytes >= kParallelMinimum) reserve_for_expected();
  ++ctx_.block_count;
  RUN_DEBUG(ctx_, "Processing block #{} of size {}", ctx_.block_count, block.size());
  // The block as read: moved into the run when it owns its bytes; a borrowed block is kept as it
  // is for the run and copied (on the hasher's thread when that runs).
  IntakeBlock in;
  const std::string_view contiguous = block.contiguous_copy();
  const std::shared_ptr<ContiguousCopy> contiguous_owner = block.contiguous_copy_owner();
  std::string* copy_into = nullptr;
  if (block.is_view()) {
    auto held = std::make_shared<const Block>(std::move(block));
    in.raw = held->data();
    source_.emplace_back();
    if (in.raw.size() >= kParallelMinimum) {
      // A large block is copied on a thread of its own, beside hashing and chunking.
      helpers_->copiers.emplace_back(true, [to = &source_.back(), raw = in.raw] { to->assign(raw); });
    } else {
      copy_into = &source_.back();
    }
    in.keeper = held;
    borrowed_.push_back(std::move(held));
  } else {
    source_.push_back(std::move(block).take());
    in.raw = source_.back();
  }
  const std::string_view raw = in.raw;
  std::optional<std::string> processed;
  if (ctx_.is_json) {
    RUN_DEBUG(ctx_, "JSON input detected, skipping pre-parse normalization");
  } else if (normalizes_to_itself(raw)) {
    // Plain ASCII text already in normal form (most text): the block is chunked as read.
  } else if (const auto inner = normalizes_to_trimmed(raw)) {
    // Plain text cut inside white space (a block of a longer text): normalising only trims it.
    RUN_DEBUG(ctx_, "Text normalization: original: {} bytes, unescaped: {} bytes, normalized: {} bytes",
              raw.size(), raw.size(), inner->size());
    processed = std::string(*inner);
  } else if (is_valid_utf8(raw)) {
    std::size_t unescaped_size = 0;
    processed = decode_escapes_and_normalize_block(raw, &unescaped_size);
    if (processed) {
      RUN_DEBUG(ctx_, "Text normalization: original: {} bytes, unescaped: {} bytes, normalized: {} bytes",
                raw.size(), unescaped_size, processed->size());
    }
  } else {
    RUN_DEBUG(ctx_, "Binary data detected, skipping normalization");
  }
  ctx_.input_bytes += raw.size();
  processed_.push_back(std::move(processed));
  helpers_->hasher.add(raw, copy_into);

  in.normalized = processed_.back().has_value();
  in.lendable = in.normalized && !holds_bytes_inline(*processed_.back());
  in.text = in.normalized ? std::string_view(*processed_.back()) : raw;
  // A block of its own in source_ keeps its bytes in place as the string moves on, unless it is
  // short enough to hold them inside itself.
  in.kept = in.keeper || (!source_.empty() && raw.data() == source_.back().data() &&
                          !holds_bytes_inline(source_.back()));
  lend_from_contiguous_copy(in, contiguous, contiguous_owner);
  return in;
}

tl::expected<Sha256Digest, ProcessorError> BlockIntake::digest() {
  helpers_->copiers.clear();  // joins them
  return helpers_->hasher.finalize();
}

std::shared_ptr<const dava::BlockList> BlockIntake::take_blocks_as_read() {
  auto read = std::make_shared<dava::BlockList>();
  read->reserve(source_.size());
  for (auto& b : source_) read->push_back(std::move(b));
  return read;
}

std::string BlockIntake::processed_text() const {
  std::string out;
  for (std::size_t i = 0; i < processed_.size(); ++i) out += processed_[i] ? *processed_[i] : source_[i];
  return out;
}

std::shared_ptr<const dava::BlockList> BlockIntake::processed_list(
    const std::shared_ptr<const dava::BlockList>& source, std::unordered_map<std::size_t, std::string> replaced) {
  for (auto& [i, text] : replaced) processed_[i] = std::move(text);
  bool differs = false;
  for (std::size_t i = 0; i < processed_.size() && !differs; ++i) {
    differs = processed_[i] && *processed_[i] != (*source)[i];
  }
  if (!differs) return source;
  auto list = std::make_shared<dava::BlockList>();
  list->reserve(processed_.size());
  for (std::size_t i = 0; i < processed_.size(); ++i) {
    // Moved, not copied: the bytes stay where chunks of the run may point (see lendable).
    if (processed_[i]) list->push_back(std::move(*processed_[i]));
    else list->push_back((*source)[i]);
  }
  return list;
}

}  // namespace vz::pipeline
