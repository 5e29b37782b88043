#include "pipeline/json_values.h"

#include <cxxabi.h>
#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include "common/log.h"
#include "common/runtime.h"
#include "common/utf8.h"
#include "pipeline/text_normalizer.h"

namespace vz::pipeline {
namespace {

// Threads that pick and cut strings beside the fingerprint worker (see StringHelpers).
constexpr std::size_t kStringHelpers = 2;

std::string join_first_nmers(const NmerChunks& chunks) {
  std::string out;
  std::size_t n = 0;
  for (const auto& e : chunks) {
    if (n == 20) break;
    if (n++) out += ", ";
    out += fmt::format("{}", e.key);
  }
  return out;
}


}  // namespace

JsonValueStage::JsonValueStage(RunContext& ctx, OboStage& obo)
    : ctx_(ctx), obo_(obo),
      json_(ctx.config.json.max_buffer_size.value_or(kDefaultJsonMaxBuffer),
            ctx.config.json.min_object_length.value_or(kDefaultMinObjectLength)) {}

void JsonValueStage::set_up() {
  values_may_be_quiet_ = !ctx_.debug && !ctx_.enable_obo;
  if (!ctx_.is_json) return;
  if (ctx_.enable_obo) {
    // What is decided on must not reach a warning, and every value must be decided on: a string is
    // taken for one met before only when it is that one.
    json_.name_bad_literals_by_length(true);
    json_.keep_superseded(true);
    dedupe_keys_ = random_dedupe_keys();
  }
  // Room for a small document's chunks at once, not by doubling from one.
  pending_values_.reserve(32);
  value_cuts_.reserve(32);
}

// Where a JSON value's text stands in a block the run keeps: `pieces` of the value, whose text
// begins `shift` bytes into it.
struct JsonValueStage::ValueInBlock {
  std::span<const Piece> pieces;
  std::size_t shift = 0;

  // The block's bytes of the text's `n` bytes from `offset` on, or none when they are not there
  // in one run.
  std::string_view find(std::size_t offset, std::size_t n) const {
    offset += shift;
    auto p = std::upper_bound(pieces.begin(), pieces.end(), offset,
                              [](std::size_t at, const Piece& piece) { return at < piece.at; });
    if (p == pieces.begin()) return {};
    --p;
    if (offset + n > p->at + p->bytes.size()) return {};
    return p->bytes.substr(offset - p->at, n);
  }
};

// A worker: takes the batches in order and works on them, holding back the records it writes
// (see log::Capture) for the run's thread to write, which may hold the interpreter lock while it
// waits here. Two work in a row: the store worker stores the values of the blocks the run's thread
// read and hands them on (their records with them, block by block) to the fingerprint worker,
// which fingerprints them and holds the records of both. While they run, the run's thread writes
// a record of its own only once every block handed over is done (log::BeforeWrite, set by the
// fingerprint worker): records come in the order of the blocks that caused them, and for each
// block in the order of its steps, as they do with no worker.
class JsonValueStage::Worker final : public log::BeforeWrite {
 public:
  enum class Role { Store, Fingerprint };
  Worker(JsonValueStage& stage, Role role) : stage_(stage), role_(role) {
    // The worker reads the sink's cache alone (see log::Capture): the targets whose answers its
    // work follows are settled here first (the processor's, block by block as it is read).
    (void)log::enabled(log::Level::Debug, kTextNormalizerTarget);
    thread_ = std::thread([this] {  // may throw: nothing is set up then
      runtime::mark_module_thread();
      loop();
    });
    if (role_ == Role::Fingerprint) outer_hook_ = log::set_before_write(this);
  }
  ~Worker() {
    wait_and_write();
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    to_worker_.notify_one();
    thread_.join();
    if (role_ == Role::Fingerprint) log::set_before_write(outer_hook_);
  }

  // Hands a batch over (waiting while the worker is far enough behind); returns an empty one.
  std::unique_ptr<ValueBatch> hand_over(std::unique_ptr<ValueBatch> batch) {
    std::unique_lock lock(mu_);
    to_run_.wait(lock, [&] { return queue_.size() < kMostQueued; });
    queue_.push_back(std::move(batch));
    to_worker_.notify_one();
    if (spare_.empty()) return std::make_unique<ValueBatch>();
    std::unique_ptr<ValueBatch> empty = std::move(spare_.back());
    spare_.pop_back();
    return empty;
  }

  // Waits until every batch handed over is done and writes the records held back; with
  // `rethrow`, throws the worker's fault (kept for a later call otherwise).
  void settle(bool rethrow) {
    wait_and_write();
    if (!rethrow) return;
    std::exception_ptr fault;
    {
      std::lock_guard lock(mu_);
      fault = std::exchange(fault_, nullptr);
    }
    if (fault) std::rethrow_exception(fault);
  }

  void before_write() override {
    try {
      stage_.settle_worker(false);
    } catch (abi::__forced_unwind&) {
      throw;  // the thread is being ended: never swallowed
    } catch (...) {  // no memory for a spare batch: the record goes out all the same
    }
  }

 private:
  static constexpr std::size_t kMostQueued = 4;

  void wait_and_write() {
    std::vector<log::HeldRecord> held;
    {
      std::unique_lock lock(mu_);
      to_run_.wait(lock, [&] { return queue_.empty() && !busy_; });
      held = std::move(held_);
      held_.clear();
    }
    log::BeforeWrite* hook = log::set_before_write(nullptr);  // nothing left to wait for
    log::write_held(held);
    log::set_before_write(hook);
  }

  void loop() {
    log::Capture capture;
    bool failed = false;
    for (;;) {
      std::unique_ptr<ValueBatch> batch;
      {
        std::unique_lock lock(mu_);
        to_worker_.wait(lock, [&] { return stop_ || !queue_.empty(); });
        if (queue_.empty()) return;
        batch = std::move(queue_.front());
        queue_.pop_front();
        busy_ = true;
      }
      std::exception_ptr fault;
      std::vector<log::HeldRecord> held;
      if (!failed) {  // after a fault nothing more is done: the run ends with it
        try {
          if (role_ == Role::Store) stage_.store_batch(*batch, capture);
          else stage_.fingerprint_batch(*batch, capture, held);
        } catch (abi::__forced_unwind&) {
          throw;  // the thread is being ended: never swallowed
        } catch (...) {
          fault = std::current_exception();
          failed = true;
        }
      }
      batch->clear();
      std::vector<log::HeldRecord> rest = capture.take();
      held.insert(held.end(), std::make_move_iterator(rest.begin()), std::make_move_iterator(rest.end()));
      {
        std::lock_guard lock(mu_);
        held_.insert(held_.end(), std::make_move_iterator(held.begin()), std::make_move_iterator(held.end()));
        if (fault) fault_ = fault;
        spare_.push_back(std::move(batch));
        busy_ = false;
      }
      to_run_.notify_all();
    }
  }

  JsonValueStage& stage_;
  const Role role_;
  std::thread thread_;
  log::BeforeWrite* outer_hook_ = nullptr;
  std::mutex mu_;
  std::condition_variable to_worker_, to_run_;
  std::deque<std::unique_ptr<ValueBatch>> queue_;
  std::vector<std::unique_ptr<ValueBatch>> spare_;
  bool busy_ = false, stop_ = false;
  std::vector<log::HeldRecord> held_;
  std::exception_ptr fault_;
};

// Threads that pick and cut strings for the fingerprint worker (take_json_string, ae_chunks_of):
// the work a string needs that depends on nothing but the string. The worker hands them a batch's
// strings in order and goes through them from the front, picking, cutting and adding each (in
// order, so that the map, the paths, the copies and the records stay as with one thread); the
// helpers take theirs from the back, a share at a time, until the two meet. The worker then adds
// the helpers' strings in order, with the records each string wrote (held here per string), where
// the string stands. A batch with few strings is left to the worker.
class JsonValueStage::StringHelpers {
 public:
  // Starts up to `count` threads; none when not one could be had (empty()).
  explicit StringHelpers(std::size_t count) {
    cuts_.resize(count);
    threads_.reserve(count);
    for (std::size_t h = 0; h < count; ++h) {
      try {
        threads_.emplace_back([this, h] {
          runtime::mark_module_thread();
          loop(h);
        });
      } catch (const std::system_error&) {
        break;
      }
    }
  }
  ~StringHelpers() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    to_helpers_.notify_all();
    for (auto& t : threads_) t.join();
  }
  bool empty() const { return threads_.empty(); }

  // Hands out `strings` (which stay put until finish() or abandon()); a string is cut with `window`
  // and `key_bits`.
  void start(std::span<const SplitString> strings, std::size_t window, std::uint32_t key_bits) {
    std::lock_guard lock(mu_);
    strings_ = strings;
    window_ = window;
    key_bits_ = key_bits;
    helped_.clear();
    helped_.resize(strings.size());
    for (auto& c : cuts_) c.clear();
    lo_ = 0;
    hi_ = strings.size();
    fault_ = nullptr;
    to_helpers_.notify_all();
  }
  // The worker's next strings, from the front: [first, second); none once the helpers have the rest.
  std::pair<std::size_t, std::size_t> claim() {
    std::lock_guard lock(mu_);
    const std::size_t from = lo_;
    lo_ += std::min(hi_ - lo_, share());
    return {from, lo_};
  }
  // Waits until the helpers are done with the strings they took and returns the first of them;
  // throws a helper's fault.
  std::size_t finish() {
    std::unique_lock lock(mu_);
    hi_ = lo_;
    to_worker_.wait(lock, [&] { return busy_ == 0; });
    if (fault_) std::rethrow_exception(std::exchange(fault_, nullptr));
    return lo_;
  }
  // The same when the worker gives up on the batch: nothing is left to read the strings.
  void abandon() noexcept {
    std::unique_lock lock(mu_);
    hi_ = lo_;
    to_worker_.wait(lock, [&] { return busy_ == 0; });
    fault_ = nullptr;
  }
  // After finish(): the helpers' string `i`, and its cuts.
  const HelpedString& helped(std::size_t i) const { return helped_[i]; }
  std::span<const ChunkMap::Entry> cuts_of(const HelpedString& h) const {
    return std::span<const ChunkMap::Entry>(cuts_[h.helper]).subspan(h.cuts_from, h.cuts);
  }
  // Lets go of the normalised copies (after the strings are added).
  void clear() { helped_.clear(); }

 private:
  static constexpr std::size_t kLeast = 4;  // strings taken at once at least
  // Guided: a share of what is left, smaller as the two ends near each other.
  std::size_t share() const { return std::max(kLeast, (hi_ - lo_) / (4 * (threads_.size() + 1))); }

  void loop(std::size_t h) {
    log::Capture capture;
    std::unique_lock lock(mu_);
    for (;;) {
      to_helpers_.wait(lock, [&] { return stop_ || lo_ < hi_; });
      if (stop_) return;
      const std::size_t to = hi_;
      hi_ -= std::min(hi_ - lo_, share());
      const std::size_t from = hi_;
      ++busy_;
      lock.unlock();
      std::exception_ptr fault;
      try {
        for (std::size_t i = from; i < to; ++i) pick_and_cut(h, i, capture);
      } catch (abi::__forced_unwind&) {
        throw;  // the thread is being ended: never swallowed
      } catch (...) {
        fault = std::current_exception();
      }
      lock.lock();
      if (fault) {
        if (!fault_) fault_ = fault;
        hi_ = lo_;  // the batch fails: nothing more is taken
      }
      if (--busy_ == 0 && lo_ >= hi_) to_worker_.notify_one();
    }
  }

  void pick_and_cut(std::size_t h, std::size_t i, log::Capture& capture) {
    const BatchValue& v = *strings_[i].value;
    HelpedString& out = helped_[i];
    out.picked = take_json_string(v.string, v.path, false, v.plain);
    const std::string_view text = out.picked.text();  // in out.picked's own copy, which stays put
    std::vector<ChunkMap::Entry>& cuts = cuts_[h];
    out.helper = h;
    out.cuts_from = cuts.size();
    if (!text.empty()) ae_chunks_of(text, window_, key_bits_, cuts);
    out.cuts = cuts.size() - out.cuts_from;
    out.records = capture.take();
  }

  std::vector<std::thread> threads_;
  std::mutex mu_;
  std::condition_variable to_helpers_, to_worker_;
  bool stop_ = false;
  // The batch's strings: [lo_, hi_) is not taken yet; busy_ helpers work on some they took.
  std::span<const SplitString> strings_;
  std::size_t window_ = 0;
  std::uint32_t key_bits_ = 0;
  std::size_t lo_ = 0, hi_ = 0, busy_ = 0;
  std::exception_ptr fault_;
  std::vector<HelpedString> helped_;  // by the string's place in the batch
  std::vector<std::vector<ChunkMap::Entry>> cuts_;  // per helper
};

JsonValueStage::~JsonValueStage() { end_worker(); }

void JsonValueStage::end_worker() noexcept {
  if (!worker_) return;
  try {
    settle_worker(false);  // the batch being filled too, with its records
  } catch (...) {  // no memory for a spare batch: the blocks handed over before still end first
  }
  store_worker_.reset();  // hands its blocks to the fingerprint worker: ended first
  worker_.reset();
  helpers_.reset();  // idle once the fingerprint worker is gone
}

void JsonValueStage::settle_worker(bool rethrow) {
  if (!worker_) return;
  if (!batch_->blocks.empty()) batch_ = store_worker_->hand_over(std::move(batch_));
  store_worker_->settle(rethrow);  // every block it took handed on
  worker_->settle(rethrow);
}

double JsonValueStage::reserve_for_expected(std::uint64_t seen) {
  // The rate of values over the first 8 MiB, an eighth above it, for inputs four times as long.
  constexpr std::uint64_t kSampleBytes = 8 << 20;
  const std::uint64_t total = *expected_bytes_;
  if (seen < kSampleBytes) return 0;
  expected_bytes_.reset();
  if (total < 4 * seen) return 0;
  const double scale = static_cast<double>(total) / static_cast<double>(seen) * 1.125;
  json_.reserve_values(static_cast<std::size_t>(static_cast<double>(json_.kept_paths()) * scale));
  return scale;
}

// The worker's part of the room for what is foreseen, and the room in the fingerprints, judged
// from 1 MiB on, as a text's is; but a document that is to reach 32 MiB is judged over its first
// 8 MiB: its values reach the map in batches, so that their count lags the bytes read.
void JsonValueStage::reserve_seen_for_block(const BatchBlock& block) {
  if (block.scale > 0) seen_.reserve(static_cast<std::size_t>(static_cast<double>(seen_.size()) * block.scale));
}

void JsonValueStage::reserve_for_block(const BatchBlock& block) {
  if (block.scale > 0) {
    const auto scaled = [&](std::size_t n) { return static_cast<std::size_t>(static_cast<double>(n) * block.scale); };
    value_paths_.reserve(scaled(value_paths_.size()));
    value_path_of_.reserve(scaled(ctx_.fingerprints.size()));
  }
  constexpr std::uint64_t kMapSampleBytes = 1 << 20, kLongSampleBytes = 8 << 20;
  const std::uint64_t seen = block.input_bytes;
  if (!map_expected_bytes_ || seen < kMapSampleBytes) return;
  if (seen < kLongSampleBytes && *map_expected_bytes_ >= 4 * kLongSampleBytes) return;
  if (ctx_.reserve_fingerprints_for(*map_expected_bytes_, seen, seen)) map_expected_bytes_.reset();
}

tl::expected<void, PipelineError> JsonValueStage::block_step(const IntakeBlock& block) {
  const std::string_view raw = block.raw;
  const bool quiet = values_may_be_quiet_ && !ae_chunker_logs_calls();
  // The worker takes a long document's quiet blocks (those of a run with nothing to log, no OBO
  // and no raw fingerprints): the run's thread reads their tokens, the worker stores their values
  // and fingerprints them. Any other block waits for it and is read, stored and fingerprinted here.
  constexpr std::uint64_t kWorkerMinimum = 1 << 20;
  if (quiet && !worker_tried_ && !ctx_.dual_active && ctx_.input_bytes >= kWorkerMinimum) {
    worker_tried_ = true;
    try {
      stored_ = std::make_unique<ValueBatch>();
      worker_ = std::make_unique<Worker>(*this, Worker::Role::Fingerprint);
      store_worker_ = std::make_unique<Worker>(*this, Worker::Role::Store);
    } catch (const std::system_error&) {  // no thread to be had: every block is done here
      worker_.reset();
    }
    if (worker_) {  // without helpers the fingerprint worker does all its strings itself
      try {
        helpers_ = std::make_unique<StringHelpers>(kStringHelpers);
        if (helpers_->empty()) helpers_.reset();
      } catch (const std::system_error&) {
      }
    }
  }
  const auto failed = [](const JsonProcessorError& e) {
    return tl::unexpected(PipelineError{PipelineError::Kind::JsonProcessing, "JSON processing error: " + e.display()});
  };
  if (worker_ && quiet && !JsonProcessor::debug_wanted()) {
    // The records reading the tokens writes (the processor's, whose target debug_wanted() settled)
    // go with the block, ahead of the store worker's: written now, each would first wait for the
    // workers to finish every block handed over (Worker::before_write), as every warning about an
    // invalid literal or UTF-8 would in a long file of them.
    std::unique_ptr<JsonProcessor::TokenizedBlock> tokens = batch_->take_spare_tokens();
    std::vector<log::HeldRecord> records;
    tl::expected<bool, JsonProcessorError> read;
    {
      log::Capture capture;
      read = json_.read_tokens(raw, block.kept, *tokens);
      records = capture.take();
    }
    if (!read) {
      batch_->spare_tokens.push_back(std::move(tokens));
      log::write_held(records);
      return failed(read.error());
    }
    BatchBlock& b = batch_->blocks.emplace_back();
    b.held_before = std::move(records);
    b.keeper = block.keeper;
    b.store_there = true;
    b.tokens = batch_->tokens.size();
    b.kept = block.kept;
    b.quiet = quiet;
    b.debug = tokens->debug();
    b.input_bytes = ctx_.input_bytes;
    batch_->tokens.push_back(std::move(tokens));
    constexpr std::size_t kBatchBlocks = 4;
    if (batch_->blocks.size() >= kBatchBlocks) batch_ = store_worker_->hand_over(std::move(batch_));
    return {};
  }
  settle_worker(true);
  const double scale = expected_bytes_ ? reserve_for_expected(ctx_.input_bytes) : 0;
  auto completed = block.kept ? json_.process_kept_block(raw, stored_values_) : json_.process_block(raw, stored_values_);
  if (!completed) return failed(completed.error());
  if (ctx_.enable_obo) {
    note_values(json_.superseded());
    note_values(stored_values_);
  }
  RUN_DEBUG(ctx_, "JSON Processor block {}: Found {} key-value pairs during processing", ctx_.block_count,
            *completed ? 1 : 0);
  if (*completed && ctx_.debug) {
    RUN_DEBUG(ctx_, "JSON values from block {}:", ctx_.block_count);
    nlohmann::json added = nlohmann::json::object();
    for (const auto& v : stored_values_) added.get_ref<nlohmann::json::object_t&>().emplace(std::string(v.path), v.json());
    std::string text = added.dump();
    if (text.size() > 80) text = std::string(utf8_prefix(text, 80));
    RUN_DEBUG(ctx_, "  Value {}: {}", 0, text);
  }
  BatchBlock facts;
  facts.keeper = block.keeper;
  facts.kept = block.kept;
  facts.quiet = quiet;
  facts.debug = json_.logs_debug();
  facts.input_bytes = ctx_.input_bytes;
  facts.scale = scale;
  add_to_batch(here_, stored_values_, facts, false);
  fingerprint_batch(here_);
  here_.clear();
  if (ctx_.enable_obo) decide_superseded(json_.superseded());
  return {};
}

void JsonValueStage::add_to_batch(ValueBatch& batch, const std::vector<JsonProcessor::Stored>& stored,
                                  const BatchBlock& block, bool copy) {
  const std::size_t min_length = ctx_.config.json.min_object_length.value_or(kDefaultMinObjectLength);
  BatchBlock& b = batch.blocks.emplace_back(block);
  b.store_there = false;
  b.first_value = batch.values.size();
  bool views = false;
  for (const auto& v : stored) {
    views = views || v.in_kept_block;
    if (!v.is_string || v.string.size() <= min_length) continue;
    BatchValue& out = batch.values.emplace_back();
    out.path = v.path;
    // A string standing in a kept block stays there; the processor's copies last until its next block.
    out.string = copy && !(v.is_view && b.kept) ? batch.copies.keep(v.string) : v.string;
    out.first_piece = batch.pieces.size();
    out.pieces = v.in_block.size();
    batch.pieces.insert(batch.pieces.end(), v.in_block.begin(), v.in_block.end());
    out.plain = v.plain;
  }
  b.values = batch.values.size() - b.first_value;
  if (views) {  // kept values point into the block
    if (!b.keeper) values_in_read_ = true;
    else if (value_keepers_.empty() || value_keepers_.back() != b.keeper) value_keepers_.push_back(b.keeper);
  }
  if (!stored.empty()) {  // the paths of values point into the processor's path texts
    std::shared_ptr<const void> paths = json_.path_keeper();
    if (path_keepers_.empty() || path_keepers_.back() != paths) path_keepers_.push_back(std::move(paths));
  }
}

void JsonValueStage::fingerprint_batch(const ValueBatch& batch) {
  for (const BatchBlock& block : batch.blocks) fingerprint_block(batch, block);
}

void JsonValueStage::fingerprint_batch(const ValueBatch& batch, log::Capture& capture,
                                       std::vector<log::HeldRecord>& held) {
  if (fingerprint_split(batch, capture, held)) return;
  const auto append = [&held](std::vector<log::HeldRecord>&& records) {
    held.insert(held.end(), std::make_move_iterator(records.begin()), std::make_move_iterator(records.end()));
  };
  for (const BatchBlock& block : batch.blocks) {
    append(std::vector<log::HeldRecord>(block.held_before));
    fingerprint_block(batch, block);
    append(capture.take());
  }
}

// The values of the blocks the run's thread read, stored in the order they were read (the store
// worker takes the batches in order), each block with the copies of its strings the fingerprint
// worker needs (the processor's last only until its next block).
void JsonValueStage::store_batch(const ValueBatch& batch, log::Capture& capture) {
  for (const BatchBlock& block : batch.blocks) {
    BatchBlock facts = block;
    facts.scale = expected_bytes_ ? reserve_for_expected(block.input_bytes) : 0;
    json_.store_tokens(*batch.tokens[block.tokens], stored_there_);
    add_to_batch(*stored_, stored_there_, facts, true);
    // After those the run's thread wrote reading the block's tokens (facts.held_before).
    std::vector<log::HeldRecord> records = capture.take();
    std::vector<log::HeldRecord>& held = stored_->blocks.back().held_before;
    held.insert(held.end(), std::make_move_iterator(records.begin()), std::make_move_iterator(records.end()));
  }
  // The strings' hashes for the seen strings are worked out here, where there is time to spare:
  // the fingerprint worker has more to do.
  hash_values(stored_->values, stored_texts_, stored_->hashes);
  stored_ = worker_->hand_over(std::move(stored_));
}

void JsonValueStage::fingerprint_block(const ValueBatch& batch, const BatchBlock& block) {
  reserve_seen_for_block(block);
  reserve_for_block(block);
  quiet_values_ = block.quiet;
  // Chunks of a value the block holds as it stands point into the block, which the run keeps
  // (a block of its own, whose bytes stay put as the string moves on; or one it borrows).
  const std::shared_ptr<const void>& keeper = block.keeper;
  // Every value is picked (as hash_json_string picks) before the first is chunked: the long
  // strings hashed first, then looked up in the seen strings one after another, so that the
  // lookups' memory accesses overlap.
  const std::uint64_t* hashes = value_hashes(batch, block.first_value, block.values);
  candidates_.clear();
  for (std::size_t i = 0; i < block.values; ++i) {
    candidates_.push_back({&batch.values[block.first_value + i], hashes[i]});
    seen_.prefetch(hashes[i]);  // a block's few strings: every slot fetched at once
  }
  for (auto& c : candidates_) c.is_new = seen_.insert(c.hash);
  // Each value writes debug records: a block of many gives way every few of them.
  const bool records = block.debug || ctx_.debug;
  unsigned steps = 0;
  const auto give_way = [&] {
    if (records && ++steps % JsonProcessor::kDebugStopEvery == 0) runtime::stop_point();
  };
  picked_.clear();
  for (const auto& c : candidates_) {
    if (!c.is_new) continue;
    give_way();
    const BatchValue& v = *c.value;
    picked_.push_back({take_json_string(v.string, v.path, block.debug, v.plain),
                       block.kept ? std::span<const Piece>(batch.pieces).subspan(v.first_piece, v.pieces)
                                  : std::span<const Piece>(),
                       &c});
  }
  for (const Picked& p : picked_) {
    give_way();
    value_step(p.picked.path, p.picked.text(), place_value(p.picked, p.pieces, keeper), p.from->value->string,
               p.from->hash);
  }
  if (!ctx_.enable_obo) return;
  // A string met before is not decided on again; where it was redacted, it is redacted here too.
  for (const auto& c : candidates_) {
    if (!c.is_new) obo_.json_value_repeat(c.value->path, c.value->string, c.hash);
  }
}

void JsonValueStage::note_values(const std::vector<JsonProcessor::Stored>& values) {
  for (const JsonProcessor::Stored& v : values) {
    const std::uint64_t hash = v.is_string ? json_string_dedupe_hash(v.string, dedupe_keys_) : 0;
    auto [it, added] = path_values_.try_emplace(v.path, PathValues{hash, 1, v.is_string});
    if (added) continue;
    PathValues& known = it->second;
    if (!v.is_string || !known.string || known.hash != hash) values_collide_ = true;
    else ++known.count;
  }
}

void JsonValueStage::decide_superseded(const std::vector<JsonProcessor::Stored>& gone) {
  const std::size_t min_length = ctx_.config.json.min_object_length.value_or(kDefaultMinObjectLength);
  for (const JsonProcessor::Stored& v : gone) {
    // Strings not longer than the minimum are never fingerprinted; a string met before was decided.
    if (!v.is_string || v.string.size() <= min_length) continue;
    if (seen_.contains(json_string_dedupe_hash(v.string, dedupe_keys_))) continue;
    const PickedString picked = take_json_string(v.string, v.path, json_.logs_debug());
    AeChunker fresh(ctx_.window, ctx_.key_bits);
    ChunkMap chunks;
    if (auto c = fresh.process(picked.text(), AeChunker::Retain::Borrow)) chunks = std::move(*c);
    if (auto tail = fresh.finish()) chunks.merge(*tail);
    if (!chunks.empty()) obo_.json_value_check(v.path, picked.text(), to_nmer_chunks(chunks));
  }
}

void JsonValueStage::hash_values(std::span<const BatchValue> values, std::vector<std::string_view>& texts,
                                 std::vector<std::uint64_t>& out) const {
  texts.clear();
  for (const BatchValue& v : values) texts.push_back(v.string);
  out.resize(texts.size());
  json_string_dedupe_hashes(texts.data(), out.data(), texts.size(), dedupe_keys_);
}

const std::uint64_t* JsonValueStage::value_hashes(const ValueBatch& batch, std::size_t first, std::size_t n) {
  if (batch.hashes.size() == batch.values.size()) return batch.hashes.data() + first;  // the store worker's
  hash_values(std::span<const BatchValue>(batch.values).subspan(first, n), candidate_texts_, candidate_hashes_);
  return candidate_hashes_.data();
}

JsonValueStage::ValueInBlock JsonValueStage::place_value(const PickedString& picked, std::span<const Piece> pieces,
                                                         const std::shared_ptr<const void>& keeper) {
  const std::string_view text = picked.text();
  ValueInBlock in_block{pieces};
  if (!picked.normalized) {
    in_block.shift = static_cast<std::size_t>(text.data() - picked.value.data());  // a trimmed value: a part of it
  } else if (!pieces.empty()) {
    // Normalising may only have trimmed the value: its text is then a piece of the value too.
    const bool near = text.size() <= picked.value.size() && picked.value.size() - text.size() <= 16;
    const std::size_t at = near ? picked.value.find(text) : std::string_view::npos;
    if (at != std::string_view::npos) in_block.shift = at;
    else in_block.pieces = {};
  }
  if (!in_block.pieces.empty()) {
    if (keeper) ctx_.fingerprints.retain(keeper);
    else values_in_source_ = true;
  }
  return in_block;
}

// The batch's strings are looked up in the seen strings block by block first (which needs nothing
// of the adding), then picked, cut and added in order, the helpers working on the back of the list
// meanwhile (see StringHelpers). A block's records: the store worker's, then those its strings
// wrote in order (only their picking writes records on the quick path).
bool JsonValueStage::fingerprint_split(const ValueBatch& batch, log::Capture& capture,
                                       std::vector<log::HeldRecord>& held) {
  if (!helpers_) return false;
  for (const BatchBlock& block : batch.blocks)
    if (!block.quiet || block.debug) return false;
  const auto append = [&held](const std::vector<log::HeldRecord>& records) {
    held.insert(held.end(), records.begin(), records.end());
  };
  split_.clear();
  split_ends_.clear();
  const std::uint64_t* hashes = value_hashes(batch, 0, batch.values.size());
  std::size_t bytes = 0;
  for (const BatchBlock& block : batch.blocks) {
    reserve_seen_for_block(block);
    const std::size_t first = block.first_value, end = block.first_value + block.values;
    for (std::size_t i = first; i < end; ++i) seen_.prefetch(hashes[i]);
    for (std::size_t i = first; i < end; ++i) {
      if (!seen_.insert(hashes[i])) continue;
      const BatchValue& v = batch.values[i];
      split_.push_back({&v, block.kept ? std::span<const Piece>(batch.pieces).subspan(v.first_piece, v.pieces)
                                       : std::span<const Piece>()});
      bytes += v.string.size();
    }
    split_ends_.push_back(split_.size());
  }
  // Handing strings over costs a few wake-ups and waits: worth it from some tens of strings on.
  constexpr std::size_t kSplitBytes = 4 << 10;
  const bool split = bytes >= kSplitBytes;
  if (split) helpers_->start(split_, ctx_.window, ctx_.key_bits);
  struct Abandon {  // a fault of the worker's part: the helpers let go of the batch first
    StringHelpers* helpers;
    ~Abandon() {
      if (helpers) helpers->abandon();
    }
  } abandon{split ? helpers_.get() : nullptr};
  std::size_t own_end = split ? 0 : split_.size();  // the worker's strings so far: [0, own_end)
  bool theirs = false;                              // the rest is the helpers'
  std::size_t i = 0;
  for (std::size_t b = 0; b < batch.blocks.size(); ++b) {
    const BatchBlock& block = batch.blocks[b];
    append(block.held_before);
    reserve_for_block(block);
    quiet_values_ = true;
    for (; i < split_ends_[b]; ++i) {
      const BatchValue& v = *split_[i].value;
      if (!theirs && i == own_end) {
        own_end = helpers_->claim().second;
        if (i == own_end) {
          helpers_->finish();
          abandon.helpers = nullptr;
          theirs = true;
        }
      }
      if (!theirs) {
        const PickedString picked = take_json_string(v.string, v.path, false, v.plain);
        value_step(picked.path, picked.text(), place_value(picked, split_[i].pieces, block.keeper));
        continue;
      }
      const HelpedString& h = helpers_->helped(i);
      if (!h.records.empty()) {
        append(capture.take());
        append(h.records);
      }
      const std::string_view text = h.picked.text();
      const ValueInBlock in_block = place_value(h.picked, split_[i].pieces, block.keeper);
      if (text.empty()) value_step(h.picked.path, text, in_block);
      else add_value_cuts(h.picked.path, text, in_block, helpers_->cuts_of(h));
    }
    append(capture.take());
  }
  if (split) {
    if (!theirs) helpers_->finish();  // every string was the worker's
    abandon.helpers = nullptr;
    helpers_->clear();
  }
  return true;
}

void JsonValueStage::raw_block_step(const IntakeBlock& block) {
  const std::string_view raw = block.raw;
  std::string normalized;
  std::string_view raw_text = raw;
  if (is_valid_utf8(raw)) {
    normalized = normalize_text_block(decode_all_escapes(raw));
    raw_text = normalized;
  }
  auto chunks = ctx_.main_chunks(raw_text, raw_text.data() == raw.data() ? block.keeper : nullptr);
  if (chunks) ctx_.add_main_chunks(ctx_.raw_fingerprints, *chunks);
}

// A value's chunks point into the block where it stands there, else into copies.
std::string_view JsonValueStage::keep_chunk(std::string_view text, const ValueInBlock& in_block,
                                           std::string_view chunk) {
  const auto begin = reinterpret_cast<std::uintptr_t>(text.data());
  const auto at = reinterpret_cast<std::uintptr_t>(chunk.data());
  std::string_view held;
  if (at >= begin && at - begin + chunk.size() <= text.size()) held = in_block.find(at - begin, chunk.size());
  return held.empty() ? value_bytes_.keep(chunk) : held;
}

void JsonValueStage::value_step(std::string_view path, std::string_view text, const ValueInBlock& in_block,
                                std::string_view read, std::uint64_t hash) {
  if (quiet_values_ && !text.empty()) {
    // Nothing to log and no OBO decision: the value's cuts go to the fingerprints as they come
    // (the map keeps an n-mer's first place and its last chunk, as merging them first would).
    value_cuts_.clear();
    ae_chunks_of(text, ctx_.window, ctx_.key_bits, value_cuts_);
    add_value_cuts(path, text, in_block, value_cuts_);
    return;
  }
  AeChunker fresh(ctx_.window, ctx_.key_bits);
  ChunkMap value_chunks;
  if (auto c = fresh.process(text, AeChunker::Retain::Borrow)) value_chunks = std::move(*c);
  if (auto tail = fresh.finish()) value_chunks.merge(*tail);
  RUN_DEBUG(ctx_, "{} chunker single value JSON result: {} entries", kChunkerName, value_chunks.size());
  RUN_DEBUG(ctx_, "Mapped {} fingerprints to JSON path '{}'", value_chunks.size(), path);
  if (!value_chunks.empty()) {
    const auto index = static_cast<std::uint32_t>(value_paths_.size());
    value_paths_.emplace_back(path);
    // The value's text goes when the step ends: its chunks are copied (or point into the block),
    // and go into the map in batches (in order), whose slots can be looked up ahead.
    for (const auto& e : value_chunks) pending_values_.push_back({e.key, keep_chunk(text, in_block, e.value), index});
    if (pending_values_.size() >= kValueBatch) add_pending_values();
  }
  if (!ctx_.enable_obo || value_chunks.empty()) return;
  NmerChunks for_obo = to_nmer_chunks(value_chunks);
  RUN_DEBUG(ctx_, "JSON value nmer values ({} values): [{}{}]", for_obo.size(), join_first_nmers(for_obo),
             for_obo.size() > 20 ? ", ..." : "");
  obo_.json_value_step(path, text, for_obo, read, hash);
}

void JsonValueStage::add_value_cuts(std::string_view path, std::string_view text, const ValueInBlock& in_block,
                                    std::span<const ChunkMap::Entry> cuts) {
  if (cuts.empty()) return;
  const auto index = static_cast<std::uint32_t>(value_paths_.size());
  value_paths_.emplace_back(path);
  // Written in place field by field: an entry made aside and copied in is read back (in wider
  // loads) before its parts are stored, which stalls every chunk.
  for (const auto& c : cuts) {
    PendingValueChunk& p = pending_values_.emplace_back();
    p.key = c.key;
    p.chunk = keep_chunk(text, in_block, c.value);
    p.path = index;
  }
  if (pending_values_.size() >= kValueBatch) add_pending_values();
}

// Adds the chunks of JSON values waiting in pending_values_ to the fingerprints, in order; the
// latest value holding an n-mer names its path (the first one, when the run asks for it).
void JsonValueStage::add_pending_values() {
  for (const auto& b : value_bytes_.take_new_blocks()) ctx_.fingerprints.retain(b);
  const std::size_t k = pending_values_.size(), n = ctx_.fingerprints.size();
  if (k > n) ctx_.fingerprints.reserve(n + k);  // at most doubling steps
  constexpr std::size_t kAhead = 16;
  const bool first_path = ctx_.p.first_value_path;
  // The paths by entry reach as far as the entries the batch touched: grown to the whole map at
  // once when an entry lies beyond them, and cut back to the last one touched at the end.
  std::size_t reach = value_path_of_.size();
  for (std::size_t i = 0; i < k; ++i) {
    if (i + kAhead < k) ctx_.fingerprints.prefetch(pending_values_[i + kAhead].key);
    const PendingValueChunk& c = pending_values_[i];
    const std::size_t pos = ctx_.fingerprints.insert_or_assign_view(c.key, c.chunk);
    if (pos >= value_path_of_.size()) value_path_of_.resize(std::max(pos + 1, n + k), kNoPath);
    reach = std::max(reach, pos + 1);
    if (!first_path || value_path_of_[pos] == kNoPath) value_path_of_[pos] = c.path;
  }
  value_path_of_.resize(reach);
  pending_values_.clear();
}


void JsonValueStage::finish() {
  settle_worker(true);
  end_worker();
  json_.end_input();  // a literal the last block ended in: its value is kept, nothing to fingerprint
  add_pending_values();
  seen_ = SeenStrings();  // no more JSON strings come
  if (ctx_.enable_obo) {
    obo_.count_json_occurrences([this](std::string_view path) {
      const auto it = path_values_.find(path);
      return it == path_values_.end() ? std::size_t{1} : it->second.count;
    });
    obo_.hide_denied_texts_in_json_values();
    obo_.hide_strings_holding_redacted_values();
    obo_.keep_held_json_readable();
  }
}

namespace {

// The kept values of a run with what their views point into.
class KeptJsonValues final : public dava::JsonValueSource {
 public:
  KeptJsonValues(JsonProcessor::KeptMap kept, std::vector<std::shared_ptr<const void>> keepers,
                 std::shared_ptr<const dava::BlockList> read)
      : kept_(std::move(kept)), keepers_(std::move(keepers)), read_(std::move(read)) {}
  nlohmann::json build() const override { return JsonProcessor::build_values(kept_); }

 private:
  JsonProcessor::KeptMap kept_;
  std::vector<std::shared_ptr<const void>> keepers_;
  std::shared_ptr<const dava::BlockList> read_;
};

}  // namespace

std::shared_ptr<const dava::JsonValueSource> JsonValueStage::take_values(std::shared_ptr<const dava::BlockList> read) {
  return std::make_shared<const KeptJsonValues>(json_.take_kept(), std::move(value_keepers_),
                                                values_in_read_ ? std::move(read) : nullptr);
}

std::shared_ptr<const dava::JsonValuePaths> JsonValueStage::take_paths(
    std::shared_ptr<const dava::FingerprintMap> nmers) {
  auto out = std::make_shared<dava::JsonValuePaths>();
  out->paths = std::move(value_paths_);
  if (path_keepers_.size() == 1)
    out->path_texts = std::move(path_keepers_.front());
  else if (!path_keepers_.empty())
    out->path_texts = std::make_shared<const std::vector<std::shared_ptr<const void>>>(std::move(path_keepers_));
  out->path_of = std::move(value_path_of_);
  out->count = static_cast<std::size_t>(
      std::count_if(out->path_of.begin(), out->path_of.end(), [](std::uint32_t p) { return p != kNoPath; }));
  out->nmers = std::move(nmers);
  return out;
}

}  // namespace vz::pipeline
