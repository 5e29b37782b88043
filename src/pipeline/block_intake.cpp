#include "pipeline/block_intake.h"

#include <cxxabi.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "common/log.h"
#include "common/runtime.h"
#include "common/threads.h"
#include "common/utf8.h"
#include "pipeline/ae_chunker.h"
#include "pipeline/text_normalizer.h"

namespace vz::pipeline {
namespace {

// Input beyond this many bytes is hashed on a helper thread.
constexpr std::uint64_t kParallelMinimum = 1 << 20;

// SHA-256 over the run's blocks, in order. Once the input has grown large it moves to a helper
// thread so that hashing overlaps normalisation and chunking. The helper never logs (a log record may need the interpreter lock,
// which the run's thread can hold while it waits): it is used only while the SHA-256 processor's
// debug records are off, and empty blocks, which the processor only warns about, stay here.
class Hasher {
 public:
  explicit Hasher(bool include_chunk_size) : sha_(include_chunk_size) {}
  ~Hasher() { join(); }

  // Whether add() hands `size` bytes more to the helper thread rather than hashing them here.
  bool goes_to_helper(std::size_t size) const {
    if (size == 0 || no_helper_) return false;
    return thread_.joinable() || (seen_ + size >= kParallelMinimum && may_go_parallel());
  }

  // `data` must stay valid and unchanged until finalize().
  void add(std::string_view data) {
    seen_ += data.size();
    if (!thread_.joinable() && (no_helper_ || data.empty() || seen_ < kParallelMinimum || !may_go_parallel())) {
      (void)sha_.process_chunk(data);
      return;
    }
    if (data.empty()) {
      (void)sha_.process_chunk(data);  // changes nothing; only its warning
      return;
    }
    if (!thread_.joinable()) {
      // It works for the run's call: stopping the call stops its hashing.
      try {
        thread_ = std::thread([this, inherited = runtime::inherit()] {
          runtime::mark_module_thread();
          runtime::Scope scope(inherited);
          loop();
        });
      } catch (const std::system_error&) {  // no thread to be had: everything is hashed here
        no_helper_ = true;
        (void)sha_.process_chunk(data);
        return;
      }
    }
    // Small blocks go over in batches, so that the helper is not woken for every one of them.
    batch_.push_back(data);
    batch_bytes_ += data.size();
    if (batch_bytes_ >= kBatchBytes) flush();
  }

  tl::expected<Sha256Digest, ProcessorError> finalize() {
    flush();
    join(/*interruptible=*/true);
    return sha_.finalize();
  }

 public:
  static bool may_go_parallel() {
    return !log::enabled_settled(log::Level::Debug, "voroved::sha256_processor") &&
           !log::enabled_settled(log::Level::Debug, "streaming_core::sha256_processor");
  }

 private:

  void loop() {
    std::vector<std::string_view> tasks;
    bool stopped = false;
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [this] { return !queue_.empty() || done_; });
        if (queue_.empty()) {
          finished_ = true;
          cv_.notify_all();  // the run's thread may wait for it (join)
          return;
        }
        tasks.swap(queue_);  // every task queued so far, in order
      }
      // Once stopped, nothing more is hashed (the processor would warn, and this thread never logs).
      for (const std::string_view task : tasks) {
        if (stopped) break;
        stopped = !sha_.process_chunk(task, [] { return !runtime::stop_requested(); });
      }
      tasks.clear();
    }
  }

  static constexpr std::size_t kBatchBytes = 256 * 1024;

  void flush() {
    if (batch_.empty()) return;
    bool idle;
    {
      std::lock_guard<std::mutex> lock(mu_);
      idle = queue_.empty();  // the helper waits only on an empty queue
      queue_.insert(queue_.end(), batch_.begin(), batch_.end());
    }
    batch_.clear();
    batch_bytes_ = 0;
    if (idle) cv_.notify_one();
  }

  // With `interruptible`, the run's thread waits at an interruption point every few tens of
  // milliseconds (a stop ends the helper's hashing within a step).
  void join(bool interruptible = false) {
    if (!thread_.joinable()) return;
    {
      std::lock_guard<std::mutex> lock(mu_);
      done_ = true;
    }
    cv_.notify_one();
    if (interruptible) {
      std::unique_lock<std::mutex> lock(mu_);
      while (!cv_.wait_for(lock, std::chrono::milliseconds(40), [this] { return finished_; })) {
        lock.unlock();
        (void)runtime::interruption_point();
        lock.lock();
      }
    }
    thread_.join();
  }

  Sha256Processor sha_;
  bool no_helper_ = false;  // the helper thread could not be started
  std::uint64_t seen_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string_view> queue_;  // nothing is allocated unless the helper is used
  std::vector<std::string_view> batch_;  // handed to the helper once large enough
  std::size_t batch_bytes_ = 0;
  bool done_ = false;
  bool finished_ = false;  // the helper has hashed everything handed over and is leaving
};

}  // namespace

struct BlockIntake::Prepared {
  enum class Kind {
    Itself,      // normalises to itself: chunked as read
    Trimmed,     // normalising only trims white space at its ends: [inner_from, +inner_size) is left
    Normalized,  // `normalized`
    Kept,        // valid UTF-8 that normalising leaves as it is
    Binary,      // not UTF-8: not normalised
  };
  Kind kind = Kind::Itself;
  bool done = false;  // worked out; else take() works it out itself
  std::size_t block_size = 0;
  std::size_t inner_from = 0;
  std::size_t inner_size = 0;
  std::optional<NormalizedText> normalized;
  std::size_t unescaped_size = 0;
  std::vector<log::HeldRecord> records;  // written on a helper thread, for take() to write
  std::shared_ptr<const BlockCuts> cuts;  // the chunker's cuts of the text it is given, scanned ahead
};

// One stretch of memory the blocks of a run as processed go to, one after the other. It is mapped
// at its full length without being committed, so that only the pages written cost memory, and it
// never moves, so that views into it stay valid while it is kept.
struct BlockIntake::ProcessedStretch {
  ProcessedStretch(char* data, std::size_t capacity) : data(data), capacity(capacity) {}
  ~ProcessedStretch() { ::munmap(data, capacity); }
  ProcessedStretch(const ProcessedStretch&) = delete;
  ProcessedStretch& operator=(const ProcessedStretch&) = delete;
  // Null when the system gives no such mapping.
  static std::shared_ptr<ProcessedStretch> make(std::size_t capacity) {
    constexpr std::size_t kLargePage = std::size_t{2} << 20;
    capacity = (capacity + kLargePage - 1) & ~(kLargePage - 1);
    void* p = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) return nullptr;
#ifdef MADV_HUGEPAGE
    ::madvise(p, capacity, MADV_HUGEPAGE);  // fewer faults while it fills; a hint only
#endif
    return std::make_shared<ProcessedStretch>(static_cast<char*>(p), capacity);
  }
  // Faults in the pages of the next `bytes` to be written, while the run's thread writes before
  // them (a hint: nothing is written).
  void fault_in(std::size_t bytes) const {
#ifdef MADV_POPULATE_WRITE
    constexpr std::size_t kPage = 4096;
    const std::size_t from = used.load(std::memory_order_relaxed) & ~(kPage - 1);
    const std::size_t to = std::min(capacity, (from + bytes + kPage - 1) & ~(kPage - 1));
    if (to > from) ::madvise(data + from, to - from, MADV_POPULATE_WRITE);
#else
    (void)bytes;
#endif
  }
  char* const data;
  const std::size_t capacity;
  std::atomic<std::size_t> used{0};  // written by the run's thread only
};

BlockIntake::Prepared BlockIntake::work_out(std::string_view raw) {
  Prepared p;
  p.block_size = raw.size();
  if (normalizes_to_itself(raw)) {
    p.kind = Prepared::Kind::Itself;
  } else if (const auto inner = normalizes_to_trimmed(raw)) {
    p.kind = Prepared::Kind::Trimmed;
    p.inner_from = static_cast<std::size_t>(inner->data() - raw.data());
    p.inner_size = inner->size();
  } else {
    bool valid = false;
    p.normalized = normalize_input_block(raw, &p.unescaped_size, &valid);
    p.kind = p.normalized ? Prepared::Kind::Normalized : valid ? Prepared::Kind::Kept : Prepared::Kind::Binary;
  }
  p.done = true;
  return p;
}

namespace {
// Blocks from this long on are normalised in pieces on their own (see normalize_input_block): not
// ahead, side by side with others.
constexpr std::size_t kPrepareAtMost = 2 << 20;
// prepare() runs a thread for every this many bytes of the blocks, up to one per core but one.
constexpr std::size_t kPrepareBytesPerThread = 256 << 10;
constexpr std::size_t kPrepareMostThreads = 8;
// A thread more for every this much work (in nanoseconds) the blocks are expected to take.
constexpr double kPrepareNsPerThread = 1e6;
// Texts from this long on are also scanned for the chunker's cuts where they are worked out ahead
// (a file's 8 KiB blocks gain less on the run's thread than their scan costs the threads ahead).
constexpr std::size_t kCutsAheadMinimum = 64 << 10;
}  // namespace

bool BlockIntake::may_prepare() const {
  // Nor any other record written block by block (the hasher's, the chunker's): reading ahead would
  // move them behind reads of an iterator's next blocks, which run the caller's code.
  return !ctx_.debug && !log::enabled_settled(log::Level::Debug, kTextNormalizerTarget) &&
         Hasher::may_go_parallel() && !ae_chunker_logs_calls();
}

std::vector<BlockIntake::Prepared> BlockIntake::work_out_all(const std::vector<Block>& blocks) {
  std::vector<Prepared> ahead(blocks.size());
  std::vector<std::size_t> todo;
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    if (blocks[i].size() >= kPrepareAtMost) continue;
    todo.push_back(i);
    bytes += blocks[i].size();
  }
  std::size_t threads = pieces_for(bytes, kPrepareBytesPerThread, kPrepareMostThreads);
  if (prepare_ns_per_byte_ >= 0) {  // a thread for every so much work the blocks before took
    const double work = prepare_ns_per_byte_ * static_cast<double>(bytes);
    threads = std::min(threads, static_cast<std::size_t>(work / kPrepareNsPerThread) + 1);
  }
  threads = std::min(threads, todo.size());
  if (threads == 0) return ahead;
  // The chunker's cuts of the text it will be given, scanned with the text while it is at hand: for a
  // text the chunker takes on its own (not one it scans with the blocks around it in a file's
  // contiguous copy).
  const std::size_t window = ctx_.window;
  const auto cuts_ahead = [window](Prepared& p, const Block& block) {
    std::string_view text = block.data();
    if (p.kind == Prepared::Kind::Normalized) {
      text = p.normalized->text;
    } else if (p.kind == Prepared::Kind::Trimmed) {
      text = text.substr(p.inner_from, p.inner_size);
    } else if (!block.contiguous_copy().empty()) {
      return;
    }
    if (text.size() < kCutsAheadMinimum) return;
    if (auto cuts = ae_block_cuts(text, window)) p.cuts = std::make_shared<const BlockCuts>(std::move(*cuts));
  };
  std::atomic<std::size_t> next{0};
  std::atomic<std::int64_t> busy_ns{0};
  // Each block on its own, its records held; a block that faults is left undone.
  (void)on_threads(threads, [&](std::size_t k) {
    if (k > 0) runtime::mark_module_thread();
    const auto start = std::chrono::steady_clock::now();
    struct Busy {  // counted however the loop ends
      std::atomic<std::int64_t>& total;
      std::chrono::steady_clock::time_point start;
      ~Busy() {
        total += std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
      }
    } busy{busy_ns, start};
    for (std::size_t t = next++; t < todo.size(); t = next++) {
      Prepared& p = ahead[todo[t]];
      try {
        log::Capture capture;
        p = work_out(blocks[todo[t]].data());
        p.records = capture.take();
        cuts_ahead(p, blocks[todo[t]]);
      } catch (abi::__forced_unwind&) {
        throw;  // the thread is being ended: never swallowed
      } catch (...) {
        p = Prepared{};
      }
    }
  });
  if (bytes > 0) prepare_ns_per_byte_ = static_cast<double>(busy_ns.load()) / static_cast<double>(bytes);
  return ahead;
}

void BlockIntake::append_prepared(std::vector<Prepared> ahead) {
  if (prepared_next_ == prepared_.size()) {
    prepared_.clear();
    prepared_next_ = 0;
  }
  for (Prepared& p : ahead) prepared_.push_back(std::move(p));
}

void BlockIntake::prepare(const std::vector<Block>& blocks) {
  finish_preparing();
  append_prepared(work_out_all(blocks));
}

void BlockIntake::start_preparing(const std::vector<Block>& blocks) {
  finish_preparing();
  // Blocks like those before, which cost next to nothing (bytes that are not UTF-8), are left for
  // take() as they come, but for every eighth batch, which tells whether they still do.
  if (prepare_ns_per_byte_ >= 0 && ++cheap_batches_ % 8 != 0) {
    std::size_t bytes = 0;
    for (const Block& b : blocks) bytes += b.size();
    if (prepare_ns_per_byte_ * static_cast<double>(bytes) < kPrepareNsPerThread / 4) {
      append_prepared(std::vector<Prepared>(blocks.size()));
      return;
    }
  }
  being_prepared_count_ = blocks.size();
  // The pages of the processed stretch the blocks not yet taken and these will fill are faulted in
  // by the thread as well: the run's thread then only copies into them.
  // (Only while blocks go to it: blocks taken while it is closed may well not reopen it.)
  std::shared_ptr<ProcessedStretch> stretch = stretch_open_ ? stretch_ : nullptr;
  std::size_t fill = 0;
  if (stretch != nullptr) {
    // (A long block keeps its text of its own.)
    for (std::size_t i = prepared_next_; i < prepared_.size(); ++i) {
      if (prepared_[i].block_size < kPrepareAtMost) fill += prepared_[i].block_size;
    }
    for (const Block& b : blocks) {
      if (b.size() < kPrepareAtMost) fill += b.size();
    }
  }
  try {
    preparing_ = std::thread([this, &blocks, stretch, fill] {
      runtime::mark_module_thread();
      try {
        if (stretch != nullptr) stretch->fault_in(fill);
        being_prepared_ = work_out_all(blocks);
      } catch (abi::__forced_unwind&) {
        throw;  // the thread is being ended: never swallowed
      } catch (...) {
        being_prepared_.clear();  // all left for take() (see finish_preparing)
      }
    });
  } catch (const std::system_error&) {  // no thread to be had
    append_prepared(work_out_all(blocks));
  }
}

void BlockIntake::finish_preparing() {
  if (!preparing_.joinable()) return;
  preparing_.join();
  // One entry per block, in order, whatever the thread managed: take() pairs them off.
  if (being_prepared_.size() != being_prepared_count_) {
    being_prepared_.clear();
    being_prepared_.resize(being_prepared_count_);
  }
  append_prepared(std::exchange(being_prepared_, {}));
}


namespace {
// The length a processed stretch is mapped at (only what is written costs memory): for an input of
// known size twice what is left of it (normalising may lengthen a text), else this much; one made
// anew when one is full (which leaves a gap the chunker bridges or copies over) twice the one before.
constexpr std::size_t kStretchUnknownSize = std::size_t{1} << 30;
constexpr std::size_t kStretchMinimum = 32 << 20;
// Once a chunk this long was seen, chunks run over blocks: the chunker copies one that runs on past
// a gap between texts rather than bridging the gap (its limit for bridging).
constexpr std::uint64_t kStretchLongChunk = 16 * 1024;
}  // namespace

bool BlockIntake::chunk_runs_long(std::size_t size, const BlockCuts& cuts) const {
  // The chunk left open at the block's end by one scan of the block on its own. The run's scan
  // makes the same cuts from the first one they share on; before that it may cut less often (its
  // chunk may hold a smaller byte), so this is a guess: a wrong one costs a copy, never a cut.
  std::uint64_t tail = cuts.ends.empty() ? ctx_.main_open_chunk() + size : size - cuts.ends.back();
  if (tail >= kStretchLongChunk) return true;
  // It may run long into the next block, when that one's cuts are at hand.
  if (prepared_next_ < prepared_.size()) {
    const Prepared& next = prepared_[prepared_next_];
    if (next.done && next.cuts != nullptr) {
      tail += next.cuts->ends.empty() ? next.cuts->size : next.cuts->ends.front();
    }
  }
  return tail >= kStretchLongChunk;
}

std::optional<dava::HeldBytes> BlockIntake::to_stretch(std::string_view text, std::size_t raw_size, bool differs,
                                                       bool lent_from_copy, const BlockCuts* cuts) {
  // A long block is normalised into a text of its own (in pieces): it keeps it, as a block that
  // makes up the whole input does (the stretch would hold its text twice over while it is copied).
  if (raw_size >= kPrepareAtMost) return std::nullopt;
  // Only where chunks run long: a chunk that runs on over texts apart is copied into one piece by
  // the chunker, but one that ends within a text or a little after it is bridged at little cost.
  // A block as read that normalising leaves as it is goes to a stretch begun as well: left where
  // it lies, it would break the stretch under a chunk that runs over it.
  if (ctx_.main_longest_chunk() < kStretchLongChunk) return std::nullopt;
  // A block whose cuts are known goes only where a chunk runs long over it: copying every block
  // into the stretch costs more than the bridges between texts of short chunks. The chunker has
  // scanned every block before it, so a long chunk running into it is known for sure; one that
  // begins in it, only as a guess from its cuts.
  std::string_view carried;  // the chunker's open chunk, to go to the stretch before the block
  bool carry = false;
  if (cuts != nullptr && cuts->size == text.size()) {
    if (ctx_.main_open_chunk() >= kStretchLongChunk) {
      // A long chunk that began outside the stretch (its guess was wrong, or it began in a block
      // that keeps its text): the chunker's bytes of it go ahead of the block, so that the chunk
      // lies in one piece from here on, rather than being copied on by the chunker block by block.
      if (!stretch_open_) {
        if (lent_from_copy || !stretch_allowed_) return std::nullopt;
        carried = ctx_.main_pending();
        carry = true;
      }
    } else if (!chunk_runs_long(text.size(), *cuts)) {
      stretch_open_ = false;
      return std::nullopt;
    }
  }
  // A stretch is begun only by a text that differs from its block as read, and not for the first block.
  if (!stretch_open_ && !carry && (!differs || !stretch_allowed_ || ctx_.block_count < 2)) return std::nullopt;
  const std::size_t need = carried.size() + text.size();
  if (stretch_ == nullptr || stretch_->capacity - stretch_->used.load(std::memory_order_relaxed) < need) {
    std::size_t want = kStretchUnknownSize;
    if (size_hint_) want = std::max<std::uint64_t>(kStretchMinimum, 2 * (*size_hint_ - std::min(*size_hint_, ctx_.input_bytes)));
    if (stretch_ != nullptr) want = std::max(want, 2 * stretch_->capacity);
    want = std::max(want, need);
    stretch_ = ProcessedStretch::make(want);
    if (stretch_ == nullptr) {
      stretch_allowed_ = false;
      stretch_open_ = false;
      return std::nullopt;
    }
  }
  std::size_t used = stretch_->used.load(std::memory_order_relaxed);
  if (!carried.empty()) {
    char* const copy = stretch_->data + used;
    std::memcpy(copy, carried.data(), carried.size());
    ctx_.main_go_on_from(copy);
    used += carried.size();
  }
  char* const at = stretch_->data + used;
  if (!text.empty()) std::memcpy(at, text.data(), text.size());
  stretch_->used.store(used + text.size(), std::memory_order_relaxed);
  stretch_open_ = true;
  return dava::HeldBytes(std::string_view(at, text.size()), stretch_);
}

struct BlockIntake::Helpers {
  explicit Helpers(bool include_chunk_size) : hasher(include_chunk_size) {}
  Hasher hasher;
};

BlockIntake::BlockIntake(RunContext& ctx)
    : ctx_(ctx), helpers_(std::make_unique<Helpers>(ctx.config.sha256.include_chunk_size.value_or(false))) {}

BlockIntake::~BlockIntake() {
  if (preparing_.joinable()) preparing_.join();
}

void BlockIntake::reserve_for_expected() {
  // The rate over the bytes whose chunks are in the map: a text's chunker may leave the bytes of
  // several blocks to scan later, so that the chunks come some way behind the bytes read.
  if (ctx_.reserve_fingerprints_for(*expected_bytes_, ctx_.input_bytes, ctx_.main_bytes_cut())) expected_bytes_.reset();
}

// A file read into a contiguous copy as well is chunked from that copy, which the chunker borrows
// instead of copying block after block into storage of its own. The copy is never written: a
// block is chunked from its bytes there, and a block that normalising only trims from the trimmed
// part of them (the chunker bridges the gap the trimmed white space leaves). The blocks as read
// stay where the reader put them. A block that did not come with the copy ends the lending, and
// a JSON input never lends.
void BlockIntake::lend_from_contiguous_copy(IntakeBlock& in, std::string_view contiguous,
                                            std::optional<std::string_view> trimmed,
                                            const std::shared_ptr<ContiguousCopy>& owner) {
  if (!lend_contiguous_) return;
  if (!owner || ctx_.is_json || contiguous.size() != in.raw.size()) {
    lend_contiguous_ = false;
    if (owner) owner->stop();
    return;
  }
  lent_owner_ = owner;
  if (trimmed) {
    // The trimmed text as it lies in the copy: the list of processed blocks takes it from there.
    const std::string_view text = contiguous.substr(static_cast<std::size_t>(trimmed->data() - in.raw.data()),
                                                    trimmed->size());
    lent_processed_.emplace(processed_.size() - 1, text);
    in.text = text;
  } else if (in.normalized) {
    return;  // a text of its own: lent from its string
  } else {
    in.text = contiguous;
  }
  in.keeper = owner;
  in.normalized = false;
  in.lendable = false;
}

IntakeBlock BlockIntake::take(Block block) {
  // The start of the input taken in so far (1 MiB): room for the rest of a long one.
  if (expected_bytes_ && ctx_.input_bytes >= kParallelMinimum) reserve_for_expected();
  ++ctx_.block_count;
  RUN_DEBUG(ctx_, "Processing block #{} of size {}", ctx_.block_count, block.size());
  // The block as read: moved into the run when it owns its bytes; a view (a caller's immutable
  // bytes, a file's contiguous copy) is kept as it is, with its keeper, and never copied.
  IntakeBlock in;
  const std::string_view contiguous = block.contiguous_copy();
  const std::shared_ptr<ContiguousCopy> contiguous_owner = block.contiguous_copy_owner();
  if (block.is_view()) {
    in.keeper = block.keeper();
    source_.emplace_back(block.data(), in.keeper);
  } else {
    source_.emplace_back(std::move(block).take());
  }
  in.raw = source_.back().view();
  const std::string_view raw = in.raw;
  // A large block is hashed on the helper thread while it is normalised (the helper never logs, so
  // no record changes its place); any other after, as before.
  const bool hash_first = helpers_->hasher.goes_to_helper(raw.size());
  if (hash_first) helpers_->hasher.add(raw);
  std::optional<dava::HeldBytes> processed;
  std::optional<std::string_view> trimmed;  // the trimmed text, when it is taken from the copy
  Prepared work;
  if (!ctx_.is_json) {
    if (prepared_next_ < prepared_.size()) work = std::move(prepared_[prepared_next_++]);
    if (work.done && work.block_size == raw.size()) {
      log::write_held(work.records);  // where working it out here would have written them
      in.cuts = std::move(work.cuts);
    } else {
      work = work_out(raw);
    }
  }
  if (ctx_.is_json) {
    RUN_DEBUG(ctx_, "JSON input detected, skipping pre-parse normalization");
  } else if (work.kind == Prepared::Kind::Itself) {
    // Plain ASCII text already in normal form (most text): the block is chunked as read.
  } else if (work.kind == Prepared::Kind::Trimmed) {
    // Plain text cut inside white space (a block of a longer text): normalising only trims it.
    const std::optional<std::string_view> inner = raw.substr(work.inner_from, work.inner_size);
    RUN_DEBUG(ctx_, "Text normalization: original: {} bytes, unescaped: {} bytes, normalized: {} bytes",
              raw.size(), raw.size(), inner->size());
    if (lend_contiguous_ && contiguous_owner && contiguous.size() == raw.size() && !inner->empty()) {
      trimmed = *inner;
      processed.emplace();  // it differs from the block as read; the text stays in the copy
    } else if (in.keeper) {
      processed.emplace(*inner, in.keeper);  // the text where it lies in the block kept as read
    } else {
      processed.emplace(std::string(*inner));
    }
  } else if (work.kind == Prepared::Kind::Normalized) {
    processed.emplace(work.normalized->text, std::move(work.normalized->keeper));
    RUN_DEBUG(ctx_, "Text normalization: original: {} bytes, unescaped: {} bytes, normalized: {} bytes",
              raw.size(), work.unescaped_size, processed->size());
  } else if (work.kind == Prepared::Kind::Binary) {
    RUN_DEBUG(ctx_, "Binary data detected, skipping normalization");
  }
  // The text as processed goes to the processed stretch, once one is begun (see the header).
  bool stretched = false;
  if (!ctx_.is_json) {
    const std::string_view text = trimmed ? *trimmed : processed ? processed->view() : raw;
    // A trimmed text lent from a file's contiguous copy is not copied to begin a stretch.
    const bool differs = work.kind == Prepared::Kind::Normalized || (work.kind == Prepared::Kind::Trimmed && !trimmed);
    const bool lent_from_copy = trimmed.has_value() || (!processed && !contiguous.empty());
    if (auto held = to_stretch(text, raw.size(), differs, lent_from_copy, in.cuts.get())) {
      processed = std::move(*held);
      trimmed.reset();
      stretched = true;
    }
  }
  ctx_.input_bytes += raw.size();
  processed_.push_back(std::move(processed));

  in.normalized = processed_.back().has_value();
  in.lendable = in.normalized && !trimmed;  // held bytes never move
  in.text = in.normalized && !trimmed ? processed_.back()->view() : raw;
  // Every block as read keeps its bytes in place for the run: a view stays where it points, and
  // an owned block's string is never moved.
  in.kept = true;
  if (stretched) {
    // Borrowed where it lies in the stretch, which the keeper keeps.
    in.keeper = processed_.back()->keeper();
    in.normalized = false;
    in.lendable = false;
  } else {
    lend_from_contiguous_copy(in, contiguous, trimmed, contiguous_owner);
  }
  if (!hash_first) helpers_->hasher.add(in.raw);
  return in;
}

tl::expected<Sha256Digest, ProcessorError> BlockIntake::digest() { return helpers_->hasher.finalize(); }

std::shared_ptr<const dava::BlockList> BlockIntake::take_blocks_as_read() {
  auto read = std::make_shared<dava::BlockList>(std::move(source_));
  source_.clear();
  return read;
}

std::optional<std::string_view> BlockIntake::processed_if_differs(std::size_t i) const {
  if (!processed_[i]) return std::nullopt;
  if (const auto lent = lent_processed_.find(i); lent != lent_processed_.end()) return lent->second;
  return processed_[i]->view();
}

std::string BlockIntake::processed_text() const {
  std::string out;
  for (std::size_t i = 0; i < processed_.size(); ++i) out += processed_if_differs(i).value_or(source_[i].view());
  return out;
}

std::shared_ptr<const dava::BlockList> BlockIntake::processed_list(
    const std::shared_ptr<const dava::BlockList>& source, std::unordered_map<std::size_t, std::string> replaced) {
  for (auto& [i, text] : replaced) {
    processed_[i].emplace(std::move(text));
    lent_processed_.erase(i);
  }
  bool differs = false;
  for (std::size_t i = 0; i < processed_.size() && !differs; ++i) {
    const auto text = processed_if_differs(i);
    differs = text && *text != (*source)[i].view();
  }
  if (!differs) return source;
  auto list = std::make_shared<dava::BlockList>();
  list->reserve(processed_.size());
  for (std::size_t i = 0; i < processed_.size(); ++i) {
    // Shared, not copied: the bytes stay where chunks of the run may point (see lendable).
    if (const auto lent = lent_processed_.find(i); lent != lent_processed_.end()) {
      list->emplace_back(lent->second, lent_owner_);
    } else if (processed_[i]) {
      list->push_back(std::move(*processed_[i]));
    } else {
      list->push_back((*source)[i]);  // shares the bytes as read
    }
  }
  return list;
}

}  // namespace vz::pipeline
