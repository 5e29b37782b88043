#include "pipeline/pipeline_core.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "common/hex.h"
#include "common/log.h"
#include "common/runtime.h"
#include "common/utf8.h"
#include "config/global_state.h"
#include "config/redaction_strategy.h"
#include "dava/format.h"
#include "dava/workspace.h"
#include "pipeline/ae_chunker.h"
#include "pipeline/json_extract.h"
#include "pipeline/json_processor.h"
#include "pipeline/sha256.h"
#include "pipeline/text_normalizer.h"

namespace vz::pipeline {
namespace {

constexpr std::string_view T = kCoreTarget;
constexpr std::string_view kChunker = "AE";
constexpr std::size_t kDefaultJsonMaxBuffer = 1048576;
constexpr std::size_t kDefaultMinObjectLength = 64;
// Input beyond this many bytes is hashed (and borrowed blocks copied) on a helper thread.
constexpr std::uint64_t kParallelMinimum = 1 << 20;

using Clock = std::chrono::steady_clock;

bool debug_on() { return log::enabled(log::Level::Debug, T); }


// The OBO processor of a run when no usable one is stored: no connection, never initialised.
class DisabledOboProcessor final : public OboProcessor {
 public:
  tl::expected<void, std::string> initialize(const config::ProcessorConfig& config) override {
    if (config.obo.enable_obo == std::optional<bool>(false)) return {};
    return tl::unexpected(std::string("No PostgreSQL connection pool available"));
  }
  Answer request_obo(const NmerChunks&, std::string_view chunk, std::string_view, std::string_view api_user,
                     std::string_view api_id, const config::ProcessorConfig&, bool) override {
    return Answer{std::string(chunk), OboInfo{std::string(api_user), std::string(api_id), {}}};
  }
  Answer response_obo(const NmerChunks&, std::string_view chunk, std::string_view, std::string_view api_user,
                      std::string_view api_id, std::string_view, std::string_view, const config::ProcessorConfig&,
                      bool) override {
    return Answer{std::string(chunk), OboInfo{std::string(api_user), std::string(api_id), {}}};
  }
  void check_and_terminate_original_call(std::string_view, std::string_view, std::string_view api_id,
                                         std::string_view) override {
    VZ_DEBUG("voroved::obo_processor", "check_and_terminate_original_call: No action taken for api_id={}", api_id);
  }
};

// Until the OBO subsystem installs its processor the slot is empty: whatever the gate of the
// stored configuration says (it logs when OBO is switched off there), there is no processor. A
// process without a stored configuration has none either.
tl::expected<std::shared_ptr<OboProcessor>, std::string> no_stored_obo_processor() {
  (void)config::obo_gate();
  return std::shared_ptr<OboProcessor>();
}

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

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  utf8::decode_lossy(bytes, out);
  return out;
}

// The whole of a block list: the only block itself when there is one (sharing the list), else the
// list, joined when it is read.
dava::JoinedContent joined(const std::shared_ptr<const dava::BlockList>& blocks) {
  if (blocks->size() == 1) return {std::shared_ptr<const std::string>(blocks, &blocks->front()), nullptr};
  return {nullptr, blocks};
}

dava::JoinedContent whole(std::string text) { return {std::make_shared<const std::string>(std::move(text)), nullptr}; }

// The size of content, without joining it.
std::size_t size_of(const dava::JoinedContent& content) {
  if (content.whole) return content.whole->size();
  std::size_t total = 0;
  if (content.parts)
    for (const auto& b : *content.parts) total += b.size();
  return total;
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
    return !log::enabled(log::Level::Debug, "voroved::sha256_processor") &&
           !log::enabled(log::Level::Debug, "streaming_core::sha256_processor");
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

// Copies of small byte strings, in large shared blocks; a map that keeps the blocks may hold views
// into them.
class ByteArena {
 public:
  std::string_view keep(std::string_view bytes) {
    if (bytes.empty()) return {};
    if (bytes.size() > left_) {
      const std::size_t size = std::max(kBlock, bytes.size());
      std::shared_ptr<char[]> block(new char[size]);  // every byte is written before it is read
      next_ = block.get();
      left_ = size;
      new_blocks_.push_back(std::move(block));
    }
    std::memcpy(next_, bytes.data(), bytes.size());
    const std::string_view copy(next_, bytes.size());
    next_ += bytes.size();
    left_ -= bytes.size();
    return copy;
  }
  // The blocks begun since the last call.
  std::vector<std::shared_ptr<const void>> take_new_blocks() { return std::exchange(new_blocks_, {}); }

 private:
  static constexpr std::size_t kBlock = 256 * 1024;
  std::vector<std::shared_ptr<const void>> new_blocks_;
  char* next_ = nullptr;
  std::size_t left_ = 0;
};

// Debug records of a run, checked against the level read once at its set-up.
#define CORE_DEBUG(...)                         \
  do {                                          \
    if (debug_) VZ_DEBUG(T, __VA_ARGS__);       \
  } while (0)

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

class Run {
 public:
  Run(config::ProcessorConfig config, RunParams params, const PipelineServices& services)
      : start_(Clock::now()), config_(std::move(config)), p_(std::move(params)), services_(services),
        json_(config_.json.max_buffer_size.value_or(kDefaultJsonMaxBuffer),
              config_.json.min_object_length.value_or(kDefaultMinObjectLength)),
        window_(config_.chunker.ae_window.value_or(AeChunker::kDefaultWindow)),
        key_bits_(config_.chunker.key_bits.value_or(AeChunker::kDefaultKeyBits)),
        ae_(window_, key_bits_),
        hasher_(config_.sha256.include_chunk_size.value_or(false)) {}

  tl::expected<PipelineResult, PipelineError> run(BlockSource& source) {
    set_up();
    for (;;) {
      // A cancelled awaitable drops the run's result: stop before anything is written.
      if (runtime::stop_requested()) return tl::unexpected(PipelineError{PipelineError::Kind::Input, "run cancelled"});
      auto next = source.next_block();
      if (!next) return tl::unexpected(PipelineError{PipelineError::Kind::Input, next.error().display()});
      if (!*next) break;
      if (auto r = block_stage(std::move(**next)); !r) return tl::unexpected(std::move(r.error()));
    }
    if (runtime::stop_requested()) return tl::unexpected(PipelineError{PipelineError::Kind::Input, "run cancelled"});
    return finalize();
  }

 private:
  void set_up() {
    debug_ = debug_on();
    enable_json_ = config_.json.enable_json.value_or(true);
    enable_obo_ = config_.obo.enable_obo.value_or(true);
    enable_cqf_ = config_.cqf.enable_cqf.value_or(true);
    if (config_.cqf.enable_throm) {
      enable_throm_ = *config_.cqf.enable_throm;
    } else {
      VZ_WARN(T, "enable_throm not set by config system, using feature-aware default");
      enable_throm_ = false;
    }
    if ((p_.direction != "request" && p_.direction != "response") || p_.api_user == "DISABLED" ||
        p_.api_id == "DISABLED") {
      CORE_DEBUG("Disabling OBO: invalid parameters, direction={}, api_user={}, api_id={}", p_.direction,
                 p_.api_user, p_.api_id);
      enable_obo_ = false;
    }
    CORE_DEBUG(">>>> BEGIN stream_process with enable_json={}, enable_obo={}, enable_cqf={}, enable_throm={}",
               enable_json_, enable_obo_, enable_cqf_, enable_throm_);
    CORE_DEBUG("Processing parameters: api_user={}, api_id={}, obo_user={}, obo_api={}, dual_fp_mode={}, direction={}",
               p_.api_user, p_.api_id, p_.obo_user, p_.obo_api, debug_form(p_.dual_fp_mode), p_.direction);
    is_json_ = enable_json_ && p_.mime_type == "application/json";
    dual_active_ = is_json_ && p_.dual_fp_mode != DualFingerprintMode::Off;
    CORE_DEBUG("Using {} chunker for processing pipeline", kChunker);

    auto stored = services_.obo_processor ? services_.obo_processor() : no_stored_obo_processor();
    if (!stored) {
      CORE_DEBUG("Failed to get global OBO processor: {}, using disabled instance", stored.error());
    } else if (!*stored) {
      CORE_DEBUG("Global OBO processor not available, using disabled instance");
    } else {
      CORE_DEBUG("Using global OBO processor");
      obo_ = std::move(*stored);
    }
    if (!obo_) obo_ = std::make_shared<DisabledOboProcessor>();
    obo_user_ = p_.obo_user;
    obo_api_ = p_.obo_api;

    if (enable_obo_) {
      if (auto r = obo_->initialize(config_); !r) {
        VZ_WARN(T, "Failed to initialize OBO processor: {}. Disabling OBO for this pipeline.", r.error());
        enable_obo_ = false;
      }
      CORE_DEBUG("Initial OBO values: api_user={}, api_id={}, obo_user={}, obo_api={}", p_.api_user, p_.api_id,
                 obo_user_, obo_api_);
    }
    quiet_values_ = !debug_ && !enable_obo_ && !ae_chunker_logs_calls();
  }

  // ---- block stage --------------------------------------------------------------------------

  tl::expected<void, PipelineError> block_stage(Block block) {
    ++block_count_;
    CORE_DEBUG("Processing block #{} of size {}", block_count_, block.size());
    // The block as read: moved into the run when it owns its bytes; a borrowed block is kept as it
    // is for the run and copied (on the hasher's thread when that runs).
    std::string* copy_into = nullptr;
    std::string_view raw;
    std::shared_ptr<const void> raw_keeper;  // keeps `raw` alive beyond the run, when it can
    if (block.is_view()) {
      auto held = std::make_shared<const Block>(std::move(block));
      raw = held->data();
      source_.emplace_back();
      if (raw.size() >= kParallelMinimum) {
        // A large block is copied on a thread of its own, beside hashing and chunking.
        copiers_.emplace_back(true, [to = &source_.back(), raw] { to->assign(raw); });
      } else {
        copy_into = &source_.back();
      }
      raw_keeper = held;
      borrowed_.push_back(std::move(held));
    } else {
      source_.push_back(std::move(block).take());
      raw = source_.back();
    }
    std::optional<std::string> processed;
    if (is_json_) {
      CORE_DEBUG("JSON input detected, skipping pre-parse normalization");
    } else if (normalizes_to_itself(raw)) {
      // Plain ASCII text already in normal form (most text): the block is chunked as read.
    } else if (is_valid_utf8(raw)) {
      std::string unescaped = decode_all_escapes(raw);
      std::string normalized = normalize_text_block(unescaped);
      if (normalized != raw) {
        CORE_DEBUG("Text normalization: original: {} bytes, unescaped: {} bytes, normalized: {} bytes", raw.size(),
                   unescaped.size(), normalized.size());
        processed = std::move(normalized);
      }
    } else {
      CORE_DEBUG("Binary data detected, skipping normalization");
    }
    input_bytes_ += raw.size();
    processed_.push_back(std::move(processed));
    hasher_.add(raw, copy_into);

    const std::string_view text = processed_.back() ? std::string_view(*processed_.back()) : raw;
    if (!is_json_) return text_path(text, processed_.back() ? nullptr : raw_keeper);
    return json_path(raw, raw_keeper);
  }

  // The main chunker borrows a text only when `keeper` keeps it alive as long as the result may
  // (its chunks are views into it); any other text it copies.
  std::optional<ChunkMap> main_chunks(std::string_view text, const std::shared_ptr<const void>& keeper) {
    if (keeper) lent_.push_back(keeper);
    return ae_.process(text, keeper ? AeChunker::Retain::Borrow : AeChunker::Retain::Copy);
  }

  // Adds chunks of the main chunker to `into` with every text lent to the chunker so far.
  void add_main_chunks(dava::FingerprintMap& into, const ChunkMap& chunks) {
    for (const auto& k : lent_) into.retain(k);
    lent_.clear();  // retained by `into`, the only map main chunks go to in a run
    add_chunks(into, chunks);
  }

  tl::expected<void, PipelineError> text_path(std::string_view text, const std::shared_ptr<const void>& keeper) {
    auto chunks = main_chunks(text, keeper);
    if (!chunks) return {};
    CORE_DEBUG("{} result chunks (non-JSON path): {} entries", kChunker, chunks->size());
    add_main_chunks(fingerprints_, *chunks);
    if (enable_obo_ && !chunks->empty()) block_obo_step(to_nmer_chunks(*chunks), text);
    return {};
  }

  tl::expected<void, PipelineError> json_path(std::string_view raw, const std::shared_ptr<const void>& keeper) {
    auto completed = json_.process_block(raw, stored_values_);
    if (!completed) {
      return tl::unexpected(
          PipelineError{PipelineError::Kind::JsonProcessing, "JSON processing error: " + completed.error().display()});
    }
    CORE_DEBUG("JSON Processor block {}: Found {} key-value pairs during processing", block_count_, *completed ? 1 : 0);
    if (*completed && debug_) {
      CORE_DEBUG("JSON values from block {}:", block_count_);
      nlohmann::json added = nlohmann::json::object();
      for (const auto& v : stored_values_) added.get_ref<nlohmann::json::object_t&>().emplace(*v.path, *v.value);
      std::string text = added.dump();
      if (text.size() > 80) text = std::string(utf8_prefix(text, 80));
      CORE_DEBUG("  Value {}: {}", 0, text);
    }
    // Chunks of a value the block holds as it stands point into the block, which the run keeps
    // (a block of its own in source_, whose bytes stay put as the string moves on; or one it borrows).
    const bool block_kept = keeper || (!source_.empty() && raw.data() == source_.back().data() &&
                                       !holds_bytes_inline(source_.back()));
    const std::size_t min_length = config_.json.min_object_length.value_or(kDefaultMinObjectLength);
    // Every value is picked (as hash_json_string picks) before the first is chunked: the long
    // strings hashed first, then looked up in the seen strings one after another, so that the
    // lookups' memory accesses overlap.
    candidates_.clear();
    for (const auto& v : stored_values_) {
      if (!v.value->is_string() || v.value->get_ref<const std::string&>().size() <= min_length) continue;
      candidates_.push_back({&v, json_string_dedupe_hash(v.value->get_ref<const std::string&>())});
    }
    for (auto& c : candidates_) c.is_new = seen_.insert(c.hash);
    picked_.clear();
    for (const auto& c : candidates_) {
      if (!c.is_new) continue;
      picked_.emplace_back(take_json_string(c.value->value->get_ref<const std::string&>(), *c.value->path),
                           block_kept ? c.value->in_block : std::span<const Piece>());
    }
    for (const auto& [picked, pieces] : picked_) {
      const std::string_view text = picked.text();
      ValueInBlock in_block{pieces};
      if (picked.normalized && !pieces.empty()) {
        // Normalising may only have trimmed the value: its text is then a piece of the value too.
        const bool near = text.size() <= picked.value.size() && picked.value.size() - text.size() <= 16;
        const std::size_t at = near ? picked.value.find(text) : std::string_view::npos;
        if (at != std::string_view::npos) in_block.shift = at;
        else in_block.pieces = {};
      }
      if (!in_block.pieces.empty()) {
        if (keeper) fingerprints_.retain(keeper);
        else values_in_source_ = true;
      }
      json_value_step(picked.path, text, in_block);
    }
    if (dual_active_) {
      std::string normalized;
      std::string_view raw_text = raw;
      if (is_valid_utf8(raw)) {
        normalized = normalize_text_block(decode_all_escapes(raw));
        raw_text = normalized;
      }
      auto chunks = main_chunks(raw_text, raw_text.data() == raw.data() ? keeper : nullptr);
      if (chunks) add_main_chunks(raw_fingerprints_, *chunks);
    }
    return {};
  }

  // Whether a string keeps its bytes inside itself (a short one), so that they move with it.
  static bool holds_bytes_inline(const std::string& s) {
    const auto* object = reinterpret_cast<const char*>(&s);
    return s.data() >= object && s.data() < object + sizeof(s);
  }

  using Piece = JsonProcessor::Piece;
  // Where a JSON value's text stands in a block the run keeps: `pieces` of the value, whose text
  // begins `shift` bytes into it.
  struct ValueInBlock {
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

  // A value's chunks point into the block where it stands there, else into copies.
  void json_value_step(std::string_view path, std::string_view text, const ValueInBlock& in_block) {
    const auto begin = reinterpret_cast<std::uintptr_t>(text.data());
    auto keep = [&](std::string_view chunk) {
      const auto at = reinterpret_cast<std::uintptr_t>(chunk.data());
      std::string_view held;
      if (at >= begin && at - begin + chunk.size() <= text.size()) held = in_block.find(at - begin, chunk.size());
      return held.empty() ? value_bytes_.keep(chunk) : held;
    };
    if (quiet_values_ && !text.empty()) {
      // Nothing to log and no OBO decision: the value's cuts go to the fingerprints as they come
      // (the map keeps an n-mer's first place and its last chunk, as merging them first would).
      value_cuts_.clear();
      ae_chunks_of(text, window_, key_bits_, value_cuts_);
      if (value_cuts_.empty()) return;
      const auto index = static_cast<std::uint32_t>(value_paths_.size());
      value_paths_.emplace_back(path);
      for (const auto& c : value_cuts_) pending_values_.push_back({c.key, keep(c.value), index});
      if (pending_values_.size() >= kValueBatch) add_pending_values();
      return;
    }
    AeChunker fresh(window_, key_bits_);
    ChunkMap value_chunks;
    if (auto c = fresh.process(text, AeChunker::Retain::Borrow)) value_chunks = std::move(*c);
    if (auto tail = fresh.finish()) value_chunks.merge(*tail);
    CORE_DEBUG("{} chunker single value JSON result: {} entries", kChunker, value_chunks.size());
    CORE_DEBUG("Mapped {} fingerprints to JSON path '{}'", value_chunks.size(), path);
    if (!value_chunks.empty()) {
      const auto index = static_cast<std::uint32_t>(value_paths_.size());
      value_paths_.emplace_back(path);
      // The value's text goes when the step ends: its chunks are copied (or point into the block),
      // and go into the map in batches (in order), whose slots can be looked up ahead.
      for (const auto& e : value_chunks) pending_values_.push_back({e.key, keep(e.value), index});
      if (pending_values_.size() >= kValueBatch) add_pending_values();
    }
    if (!enable_obo_ || value_chunks.empty()) return;
    NmerChunks for_obo = to_nmer_chunks(value_chunks);
    CORE_DEBUG("JSON value nmer values ({} values): [{}{}]", for_obo.size(), join_first_nmers(for_obo),
               for_obo.size() > 20 ? ", ..." : "");
    json_value_obo_step(path, text, for_obo);
  }

  // Adds the chunks of JSON values waiting in pending_values_ to the fingerprints, in order; the
  // latest value holding an n-mer names its path.
  void add_pending_values() {
    for (const auto& b : value_bytes_.take_new_blocks()) fingerprints_.retain(b);
    const std::size_t k = pending_values_.size(), n = fingerprints_.size();
    if (k > n) fingerprints_.reserve(n + k);  // at most doubling steps
    constexpr std::size_t kAhead = 16;
    for (std::size_t i = 0; i < k; ++i) {
      if (i + kAhead < k) fingerprints_.prefetch(pending_values_[i + kAhead].key);
      const PendingValueChunk& c = pending_values_[i];
      const std::size_t pos = fingerprints_.insert_or_assign_view(c.key, c.chunk);
      if (pos >= value_path_of_.size()) value_path_of_.resize(pos + 1, kNoPath);
      value_path_of_[pos] = c.path;
    }
    pending_values_.clear();
  }

  // Adds a chunk map's entries as views into the chunker's storage.
  static void add_chunks(dava::FingerprintMap& into, const ChunkMap& chunks) {
    if (chunks.size() > into.size()) into.reserve(into.size() + chunks.size());  // at most doubling steps
    for (const auto& s : chunks.storages()) into.retain(s);
    // The keys land in random slots: ask for the slot of a later key while inserting this one.
    constexpr std::size_t kAhead = 16;
    const auto first = chunks.begin();
    const std::size_t n = chunks.size();
    for (std::size_t i = 0; i < n; ++i) {
      if (i + kAhead < n) into.prefetch(first[i + kAhead].key);
      into.insert_or_assign_view(first[i].key, first[i].value);
    }
  }

  static NmerChunks to_nmer_chunks(const ChunkMap& chunks) {
    NmerChunks out;
    out.reserve(chunks.size());
    for (const auto& e : chunks) out.insert_or_assign(e.key, e.value);
    return out;
  }

  // ---- OBO decisions ------------------------------------------------------------------------

  OboProcessor::Answer obo_call(const NmerChunks& chunks, std::string_view text, bool final_call) {
    if (p_.direction == "request") {
      return obo_->request_obo(chunks, text, p_.mime_type, p_.api_user, p_.api_id, config_, final_call);
    }
    return obo_->response_obo(chunks, text, p_.mime_type, p_.api_user, p_.api_id, obo_user_, obo_api_, config_,
                              final_call);
  }

  void apply_override(const OboInfo& info, bool at_finalization) {
    if (override_found_ || info.user_name.empty()) return;
    if (info.user_name == p_.api_user && info.api_id == p_.api_id) return;
    const bool request = p_.direction == "request";
    const std::string_view from_user = request ? std::string_view(p_.api_user) : std::string_view(obo_user_);
    const std::string_view from_api = request ? std::string_view(p_.api_id) : std::string_view(obo_api_);
    const char* form = at_finalization ? (request ? "Found OBO override in finalization: ({}, {}) -> ({}, {})"
                                                  : "Found OBO override in response finalization: ({}, {}) -> ({}, {})")
                                       : (request ? "Found OBO override: ({}, {}) -> ({}, {})"
                                                  : "Found OBO override in response: ({}, {}) -> ({}, {})");
    CORE_DEBUG(fmt::runtime(form), from_user, from_api, info.user_name, info.api_id);
    obo_user_ = info.user_name;
    obo_api_ = info.api_id;
    override_found_ = true;
  }

  void apply_answer(OboInfo info) {
    apply_override(info, false);
    obo_info_.user_name = obo_user_;
    obo_info_.api_id = obo_api_;
    if (!info.redact_nmers.empty()) obo_info_.redact_nmers = std::move(info.redact_nmers);
  }

  void block_obo_step(const NmerChunks& chunks, std::string_view text) {
    CORE_DEBUG("Processing OBO for block {} with {} nmers (direction: {})", block_count_, chunks.size(), p_.direction);
    OboProcessor::Answer answer = obo_call(chunks, text, false);
    if (answer.chunk != text) {
      CORE_DEBUG("Content was redacted, replacing original chunk with redacted version");
      // The processed text stays where it is (the chunker may point into it); the block's entry of
      // the processed list is the redacted text.
      obo_replaced_.insert_or_assign(block_count_ - 1, std::move(answer.chunk));
    } else {
      CORE_DEBUG("No redaction occurred, keeping original chunk");
    }
    apply_answer(std::move(answer.info));
  }

  void json_value_obo_step(std::string_view path, std::string_view text, const NmerChunks& chunks) {
    OboProcessor::Answer answer = obo_call(chunks, text, false);
    CORE_DEBUG("{} JSON processing: original size: {} bytes, processed size: {} bytes",
               p_.direction == "request" ? "request_obo" : "response_obo", text.size(), answer.chunk.size());
    if (answer.chunk != text) {
      const config::RedactionStrategy strategy = redaction_strategy();
      std::string stored = strategy.kind == config::RedactionStrategy::Kind::ByNmers ? lossy_utf8(answer.chunk)
                                                                                     : json_value_marker(text.size());
      CORE_DEBUG("Stored redacted value for path '{}' ({} bytes) [strategy={}]", path, stored.size(),
                 config::debug_form(strategy));
      auto it = std::find_if(redacted_json_values_.begin(), redacted_json_values_.end(),
                             [&](const auto& e) { return e.first == path; });
      if (it != redacted_json_values_.end()) it->second = std::move(stored);
      else redacted_json_values_.emplace_back(std::string(path), std::move(stored));
    }
    apply_answer(std::move(answer.info));
  }

  config::RedactionStrategy redaction_strategy() const {
    if (config_.global && config_.global->redaction_strategy) return *config_.global->redaction_strategy;
    return config::RedactionStrategy::by_nmers();
  }

  // ---- finalisation -------------------------------------------------------------------------

  tl::expected<PipelineResult, PipelineError> finalize() {
    CORE_DEBUG("Finalizing processors after processing {} blocks", block_count_);
    add_pending_values();
    copiers_.clear();  // joins them
    auto digest = hasher_.finalize();
    if (!digest) return tl::unexpected(PipelineError{PipelineError::Kind::Sha256, digest.error().debug()});
    PipelineResult result;
    result.sha256.assign(reinterpret_cast<const char*>(digest->data()), digest->size());

    std::optional<ChunkMap> tail = ae_.finish();
    CORE_DEBUG("{} processor finalization: {} chunks left", kChunker, tail ? tail->size() : 0);
    if (tail && dual_active_) {
      add_main_chunks(raw_fingerprints_, *tail);
    } else if (tail) {
      add_main_chunks(fingerprints_, *tail);
      if (enable_obo_) final_obo_call(to_nmer_chunks(*tail));
    } else if (enable_obo_) {
      CORE_DEBUG("No finalization results for {} processor for direction {}", kChunker, p_.direction);
      obo_->check_and_terminate_original_call(p_.direction, p_.api_user, p_.api_id, obo_api_);
    }

    seen_ = SeenStrings();  // no more JSON strings come
    std::vector<std::uint64_t> nmers = fingerprints_.keys();
    if (dual_active_) {
      nmers.reserve(nmers.size() + raw_fingerprints_.size());
      for (const auto& [key, chunk] : raw_fingerprints_) {
        if (!fingerprints_.contains(key)) nmers.push_back(key);
      }
    }
    CORE_DEBUG("Extracted {} nmers from fingerprints dictionary", nmers.size());
    lookups(nmers, result.lookups);

    if (auto r = write_dava_files(std::move(nmers), hex_encode_lower(result.sha256), result); !r) {
      return tl::unexpected(std::move(r.error()));
    }

    auto read = std::make_shared<dava::BlockList>();
    read->reserve(source_.size());
    for (auto& b : source_) read->push_back(std::move(b));
    if (values_in_source_) fingerprints_.retain(read);  // chunks of JSON values point into it
    auto fingerprints = std::make_shared<const dava::FingerprintMap>(std::move(fingerprints_));
    result.json_value_paths = json_value_paths(fingerprints);
    result.source_blocks = std::move(read);
    result.input_blocks = processed_list(result.source_blocks);
    result.redacted_content = assemble_redacted_content(result.input_blocks, result.source_blocks,
                                                        redacted_json_values_, is_json_, redaction_strategy(),
                                                        services_);
    transformer(*fingerprints, *result.input_blocks, result);
    metrics(fingerprints->size(), result);

    result.input_bytes = input_bytes_;
    if (is_json_) result.json = json_.take_values();
    result.fingerprints = std::move(fingerprints);
    result.obo = std::move(obo_info_);
    if (dual_active_) {
      result.raw_fingerprints = std::make_shared<const dava::FingerprintMap>(std::move(raw_fingerprints_));
    }
    return result;
  }

  // The n-mers of JSON values with their paths, handed over (each path stays one string): the
  // entries of the run's fingerprints, each with the index of its path.
  std::shared_ptr<const dava::JsonValuePaths> json_value_paths(std::shared_ptr<const dava::FingerprintMap> nmers) {
    auto out = std::make_shared<dava::JsonValuePaths>();
    out->paths = std::move(value_paths_);
    out->path_of = std::move(value_path_of_);
    out->count = static_cast<std::size_t>(
        std::count_if(out->path_of.begin(), out->path_of.end(), [](std::uint32_t p) { return p != kNoPath; }));
    out->nmers = std::move(nmers);
    return out;
  }

  void final_obo_call(const NmerChunks& pending) {
    CORE_DEBUG("Processing OBO for {} finalization with {} chunks", kChunker, pending.size());
    OboProcessor::Answer answer = obo_call(pending, std::string_view(), true);
    CORE_DEBUG("{} finalization: processed_chunk_final size: {} bytes",
               p_.direction == "request" ? "request_obo" : "response_obo", answer.chunk.size());
    apply_override(answer.info, true);
  }

  void lookups(const std::vector<std::uint64_t>& nmers, LookupResult& out) {
    if (nmers.empty()) return;
    // The API client is asked only when lookups are switched on.
    if (enable_throm_ && services_.api_available && services_.throm_lookup && services_.api_available()) {
      CORE_DEBUG("Querying Quorl API for {} nmers", nmers.size());
      auto found = services_.throm_lookup(nmers);
      if (found) out = std::move(*found);
      else VZ_WARN(T, "Failed to lookup nmer data: {}. Continuing without edge/auth data.", found.error().display());
    } else if (enable_throm_) {
      CORE_DEBUG("API not initialized, skipping throm_lookup for {} nmers", nmers.size());
    } else {
      CORE_DEBUG("THROM lookups disabled, skipping throm_lookup for {} nmers", nmers.size());
    }
  }

  // `nmers`: the keys of the fingerprints in their order, then (in dual mode) the raw n-mers
  // they lack. Taken over: the files sort their n-mers in place.
  tl::expected<void, PipelineError> write_dava_files(std::vector<std::uint64_t> nmers, const std::string& hex,
                                                     PipelineResult& result) {
    if (!config_.dava.enabled) return {};
    const std::string dir = config_.dava.file_path ? *config_.dava.file_path
                            : config_.cqf.file_path ? *config_.cqf.file_path
                                                    : std::string(".voroved");
    const config::FilenameSuffixes suffixes = config::global_filename_suffixes();
    struct File {
      std::vector<std::uint64_t> nmers;
      const std::string* suffix;
      std::uint64_t n1, n2;
      std::string* field;
      const char* label;  // "" or " (raw)" / " (json)"
    };
    std::vector<File> files;
    const std::uint64_t fp = fingerprints_.size(), raw = raw_fingerprints_.size();
    switch (p_.dual_fp_mode) {
      case DualFingerprintMode::Off:
        nmers.resize(fp);  // the fingerprints' own keys
        files.push_back({std::move(nmers), &suffixes.index_rb, fp, fp, &result.dava_filename, ""});
        break;
      case DualFingerprintMode::Merged:
        files.push_back({std::move(nmers), &suffixes.index_rb, raw, fp + raw, &result.dava_filename, ""});
        break;
      case DualFingerprintMode::Separate:
        files.push_back({raw_fingerprints_.keys(), &suffixes.index_rb, raw, raw, &result.raw_dava_filename, " (raw)"});
        nmers.resize(fp);
        files.push_back({std::move(nmers), &suffixes.index_rk, fp, fp, &result.dava_filename, " (json)"});
        break;
    }
    for (File& f : files) {
      auto path = dava::write_dava_file_in_place(std::move(f.nmers), hex, dir, *f.suffix, f.n1, f.n2);
      if (!path) {
        const std::string message = fmt::format("DAVA creation failed{}: {}", f.label, path.error().display());
        return tl::unexpected(PipelineError{PipelineError::Kind::DavaCreation, message});
      }
      *f.field = *path;
      if (path->empty()) continue;
      std::string failure;
      try {
        if (auto r = dava::register_and_push_dava(*path); !r) failure = r.error().display();
      } catch (const dava::WorkspaceInitFault& e) {
        failure = e.what();
      }
      if (!failure.empty()) VZ_WARN(T, "Failed to register/push DAVA file{}: {}", f.label, failure);
    }
    return {};
  }

  // The processed blocks as a list: the list of blocks as read when no block differs from it.
  std::shared_ptr<const dava::BlockList> processed_list(const std::shared_ptr<const dava::BlockList>& source) {
    for (auto& [i, text] : obo_replaced_) processed_[i] = std::move(text);
    bool differs = false;
    for (std::size_t i = 0; i < processed_.size() && !differs; ++i) {
      differs = processed_[i] && *processed_[i] != (*source)[i];
    }
    if (!differs) return source;
    auto list = std::make_shared<dava::BlockList>();
    list->reserve(processed_.size());
    for (std::size_t i = 0; i < processed_.size(); ++i) {
      list->push_back(processed_[i] ? std::move(*processed_[i]) : (*source)[i]);
    }
    return list;
  }

  void transformer(const dava::FingerprintMap& fingerprints, const dava::BlockList& processed,
                   PipelineResult& result) {
    if (!enable_throm_) {
      CORE_DEBUG("THROM lookups disabled, skipping transformer step");
      return;
    }
    if (!services_.transform_results) return;
    CORE_DEBUG("Calling transformer for enrichment only (redaction already applied in pipeline):");
    CORE_DEBUG("  nmer_to_edges count: {}", result.lookups.nmer_to_edges.size());
    CORE_DEBUG("  is_json: {}", is_json_);
    auto enriched = services_.transform_results(config_.transformer, fingerprints, result.lookups, processed);
    if (!enriched) {
      VZ_WARN(T, "Failed to process enriched results: {}", enriched.error());
      return;
    }
    CORE_DEBUG("Transformer enrichment complete, using pipeline-generated redacted content");
    result.enriched_results = std::move(*enriched);
  }

  void metrics(std::size_t chunks, const PipelineResult& result) {
    if (!debug_) return;
    const auto elapsed = std::max(Clock::duration::zero(), Clock::now() - start_);
    const auto ns = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count());
    CORE_DEBUG("pipeline metrics:");
    CORE_DEBUG("  total_time:    {}", duration_debug_form(ns));
    CORE_DEBUG("  input_bytes:   {}", input_bytes_);
    CORE_DEBUG("  chunks:        {}", chunks);
    CORE_DEBUG("  json_values:   {}", result.json_value_paths->size());
    CORE_DEBUG("  cqf_file:      {}", "none");
    CORE_DEBUG("  dava_file:     {}", result.dava_filename.empty() ? std::string("none") : result.dava_filename);
    if (dual_active_) {
      CORE_DEBUG("  dual_mode:     {}", debug_form(p_.dual_fp_mode));
      CORE_DEBUG("  json_chunks:   {}", chunks);
      CORE_DEBUG("  raw_chunks:    {}", raw_fingerprints_.size());
      if (!result.raw_dava_filename.empty()) CORE_DEBUG("  raw_dava_file: {}", result.raw_dava_filename);
    }
    if (input_bytes_ > 0) {
      const double seconds = static_cast<double>(ns) / 1e9;
      CORE_DEBUG("  throughput:    {:.2} MB/s", (static_cast<double>(input_bytes_) / 1048576.0) / seconds);
    }
  }

  bool debug_ = false;  // the core's debug records are wanted (the sink's answer does not change)
  Clock::time_point start_;
  config::ProcessorConfig config_;
  RunParams p_;
  const PipelineServices& services_;
  bool enable_json_ = true, enable_obo_ = true, enable_cqf_ = true, enable_throm_ = false;
  bool is_json_ = false, dual_active_ = false, override_found_ = false;
  JsonProcessor json_;
  std::size_t window_;
  std::uint32_t key_bits_;
  AeChunker ae_;
  std::shared_ptr<OboProcessor> obo_;
  SeenStrings seen_;
  std::deque<std::shared_ptr<const Block>> borrowed_;  // borrowed blocks, kept for the run
  std::vector<std::shared_ptr<const void>> lent_;      // texts lent to the main chunker, not yet retained
  std::deque<std::string> source_;                  // every block as read
  std::deque<std::optional<std::string>> processed_;  // a block as processed, when it differs
  std::unordered_map<std::size_t, std::string> obo_replaced_;  // block index -> text after OBO redaction
  std::uint64_t input_bytes_ = 0;
  std::uint32_t block_count_ = 0;
  dava::FingerprintMap fingerprints_;
  dava::FingerprintMap raw_fingerprints_;
  std::vector<std::string> value_paths_;       // the path of every fingerprinted JSON value
  // Per entry of fingerprints_: the index into value_paths_ of the latest JSON value holding it.
  static constexpr std::uint32_t kNoPath = dava::JsonValuePaths::kNone;
  // Chunks of JSON values on their way into fingerprints_ (their bytes in value_bytes_).
  struct PendingValueChunk {
    std::uint64_t key;
    std::string_view chunk;
    std::uint32_t path;
  };
  static constexpr std::size_t kValueBatch = 4096;
  std::vector<PendingValueChunk> pending_values_;
  bool quiet_values_ = false;                  // JSON values take the quick path of json_value_step
  std::vector<ChunkMap::Entry> value_cuts_;    // the cuts of the current JSON value
  ByteArena value_bytes_;
  bool values_in_source_ = false;  // chunks of JSON values point into blocks of source_
  std::vector<JsonProcessor::Stored> stored_values_;  // what the latest block stored
  struct Candidate {
    const JsonProcessor::Stored* value;
    std::uint64_t hash;
    bool is_new = false;
  };
  std::vector<Candidate> candidates_;  // its strings long enough to fingerprint
  // Its strings to fingerprint, each with its runs in the block.
  std::vector<std::pair<PickedString, std::span<const JsonProcessor::Piece>>> picked_;
  std::vector<std::uint32_t> value_path_of_;
  std::vector<std::pair<std::string, std::string>> redacted_json_values_;  // path -> replacement
  std::string obo_user_, obo_api_;
  OboInfo obo_info_;
  // Last, so that they are destroyed first: their threads read the blocks and write into source_.
  Hasher hasher_;
  std::deque<Joined> copiers_;
};

}  // namespace

std::string_view debug_form(DualFingerprintMode mode) {
  switch (mode) {
    case DualFingerprintMode::Merged: return "Merged";
    case DualFingerprintMode::Separate: return "Separate";
    case DualFingerprintMode::Off: break;
  }
  return "Off";
}

std::optional<DualFingerprintMode> parse_dual_fingerprint(std::string_view text) {
  if (text == "off") return DualFingerprintMode::Off;
  if (text == "merged") return DualFingerprintMode::Merged;
  if (text == "separate") return DualFingerprintMode::Separate;
  return std::nullopt;
}

PipelineServices& pipeline_services() {
  static PipelineServices services;
  return services;
}

std::string json_value_marker(std::uint64_t n) { return fmt::format("!-REDACTED {}B {}-!", n, kRedactionCloseTag); }

dava::JoinedContent assemble_redacted_content(
    const std::shared_ptr<const dava::BlockList>& processed, const std::shared_ptr<const dava::BlockList>& source,
    const std::vector<std::pair<std::string, std::string>>& redacted_json_values, bool is_json,
    const config::RedactionStrategy& strategy, const PipelineServices& services) {
  bool changed = !redacted_json_values.empty();
  if (!changed && processed != source) {
    const std::size_t n = std::min(processed->size(), source->size());
    for (std::size_t i = 0; i < n && !changed; ++i) changed = (*processed)[i] != (*source)[i];
  }
  const bool by_keys = strategy.kind == config::RedactionStrategy::Kind::ByKeys;
  const bool should_process_json = is_json && (!redacted_json_values.empty() || by_keys);
  VZ_DEBUG(T, "Current redaction strategy: {}", config::debug_form(strategy));
  VZ_DEBUG(T, "is_json: {}, redacted_json_values count: {}", is_json, redacted_json_values.size());
  VZ_DEBUG(T, "should_process_json: {}", should_process_json);

  auto redact = [&](const std::vector<PathRedaction>& redactions) -> tl::expected<std::string, std::string> {
    if (!services.apply_path_redactions) return tl::unexpected(std::string("path redaction is not available"));
    const dava::JoinedContent all = joined(source);
    if (all.whole) return services.apply_path_redactions(*all.whole, redactions, strategy);
    return services.apply_path_redactions(all.str(), redactions, strategy);
  };

  if (!changed && should_process_json) {
    VZ_DEBUG(T, "No redactions during processing, but checking for by_keys strategy");
    VZ_DEBUG(T, "Scanning JSON for existing markers (by_keys strategy)");
    auto text = redact({});
    if (!text) {
      VZ_WARN(T, "by_keys scanning failed: {}. Using original JSON.", text.error());
      return joined(source);
    }
    VZ_DEBUG(T, "by_keys scanning complete: {} bytes", text->size());
    return whole(std::move(*text));
  }
  if (!changed) {
    VZ_DEBUG(T, "No redactions needed, returning original content");
    auto content = joined(source);
    VZ_DEBUG(T, "Original content returned: {} bytes", size_of(content));
    return content;
  }
  if (should_process_json) {
    VZ_DEBUG(T, "Reconstructing JSON with {} redacted values (strategy: {})", redacted_json_values.size(),
             config::debug_form(strategy));
    std::vector<PathRedaction> redactions;
    redactions.reserve(redacted_json_values.size());
    for (const auto& [path, replacement] : redacted_json_values) {
      PathRedaction r;
      std::string_view rest = path;
      for (;;) {
        const std::size_t dot = rest.find('.');
        r.segments.push_back(rest.substr(0, dot));
        if (dot == std::string_view::npos) break;
        rest.remove_prefix(dot + 1);
      }
      r.replacement = replacement;
      r.depth = r.segments.size();
      redactions.push_back(std::move(r));
    }
    VZ_DEBUG(T, "Applying {} path-based redactions to JSON", redactions.size());
    auto text = redact(redactions);
    if (!text) {
      VZ_WARN(T, "Path-based redaction failed: {}. Using original JSON.", text.error());
      return joined(source);
    }
    VZ_DEBUG(T, "JSON reconstruction complete: {} bytes", text->size());
    return whole(std::move(*text));
  }
  VZ_DEBUG(T, "Concatenating {} redacted non-JSON chunks", processed->size());
  auto content = joined(processed);
  VZ_DEBUG(T, "Non-JSON redaction complete: {} bytes", size_of(content));
  return content;
}

std::string duration_debug_form(std::uint64_t ns) {
  // Whole units with up to nine fractional digits, trailing zeros dropped.
  auto form = [](std::uint64_t whole, std::uint64_t frac, int digits, const char* unit) {
    std::string out = fmt::format("{}", whole);
    if (frac != 0) {
      std::string f = fmt::format("{:0{}}", frac, digits);
      while (!f.empty() && f.back() == '0') f.pop_back();
      out += "." + f;
    }
    return out + unit;
  };
  if (ns >= 1000000000ULL) return form(ns / 1000000000ULL, ns % 1000000000ULL, 9, "s");
  if (ns >= 1000000ULL) return form(ns / 1000000ULL, ns % 1000000ULL, 6, "ms");
  if (ns >= 1000ULL) return form(ns / 1000ULL, ns % 1000ULL, 3, "\xC2\xB5s");
  return form(ns, 0, 0, "ns");
}

tl::expected<PipelineResult, PipelineError> stream_process_core(BlockSource& source, config::ProcessorConfig config,
                                                                RunParams params, const PipelineServices& services) {
  Run run(std::move(config), std::move(params), services);
  return run.run(source);
}

tl::expected<PipelineResult, PipelineError> stream_process_bytes(config::ProcessorConfig config, RunParams params,
                                                                 Block data, const PipelineServices& services) {
  SingleBlockSource source(std::move(data));
  return stream_process_core(source, std::move(config), std::move(params), services);
}

}  // namespace vz::pipeline
