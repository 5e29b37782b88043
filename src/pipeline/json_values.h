// The JSON value stage of a run over a JSON document: feeds each block to the JSON processor,
// picks the string values new to the run and long enough to fingerprint, cuts each into AE chunks
// of its own (pointing into the block where the value stands there whole, else into copies),
// adds them to the run's fingerprints with the value's path, and hands each value's chunks to the
// OBO stage when OBO applies. In dual mode it also chunks every block as a whole into the raw
// fingerprints.
#pragma once

#include <tl/expected.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/log.h"
#include "dava/results.h"
#include "pipeline/ae_chunker.h"
#include "pipeline/block_intake.h"
#include "pipeline/errors.h"
#include "pipeline/json_extract.h"
#include "pipeline/json_processor.h"
#include "pipeline/obo_stage.h"
#include "pipeline/run_context.h"

namespace vz::pipeline {

class JsonValueStage {
 public:
  JsonValueStage(RunContext& ctx, OboStage& obo);
  ~JsonValueStage();
  JsonValueStage(const JsonValueStage&) = delete;
  JsonValueStage& operator=(const JsonValueStage&) = delete;

  // Settles whether values may take the quick path (nothing to log and no OBO decision). After the
  // OBO stage's set-up.
  void set_up();
  // The input's size as its source foresees it: once the start of a long input has shown how many
  // values its bytes hold, the kept values, the seen strings and the fingerprints get room for all
  // of them at once.
  void expect_bytes(std::optional<std::uint64_t> total) { expected_bytes_ = map_expected_bytes_ = total; }
  // Keeps every value on the run's thread: no worker (see Worker), whose records would wait for the
  // run's next record, while the caller's code runs between blocks.
  void values_on_run_thread() { worker_tried_ = true; }
  tl::expected<void, PipelineError> block_step(const IntakeBlock& block);
  // Dual mode: the block as a whole (normalised when it is text) into the raw fingerprints.
  void raw_block_step(const IntakeBlock& block);

  // Adds the chunks still on their way to the fingerprints; no JSON value comes after it.
  void finish();
  // Lets the stage's worker threads (see Worker) finish what they were handed and ends them: before
  // the blocks they read go, when a run ends early. A fault of a worker is dropped then.
  void end_worker() noexcept;
  // Whether a value stood too deep for the processor to keep it (it was not fingerprinted).
  bool skipped_too_deep() const { return json_.skipped_too_deep(); }
  // Under OBO: whether two different values stood at one path (one of them replaced the other
  // before it was fingerprinted, or both were, and one path now names both).
  bool values_collide() const { return values_collide_; }
  // Whether chunks of values point into blocks the intake keeps as read (the list must then be
  // retained by the fingerprints).
  bool values_in_blocks() const { return values_in_source_; }
  // The n-mers of JSON values with their paths over the run's fingerprints, handed over.
  std::shared_ptr<const dava::JsonValuePaths> take_paths(std::shared_ptr<const dava::FingerprintMap> nmers);
  // The values the processor kept, handed over, to be built when read; `read` is the list of blocks
  // as read (their views may point into it).
  std::shared_ptr<const dava::JsonValueSource> take_values(std::shared_ptr<const dava::BlockList> read);

 private:
  using Piece = JsonProcessor::Piece;
  struct ValueInBlock;
  // Copies of small byte strings, in large shared blocks; a map that keeps the blocks may hold views
  // into them.
  class ByteArena {
   public:
    std::string_view keep(std::string_view bytes) {
      if (bytes.empty()) return {};
      if (bytes.size() > left_) {
        const std::size_t size = JsonProcessor::TextArena::next_block_size(last_size_, bytes.size());
        std::shared_ptr<char[]> block(new char[size]);  // every byte is written before it is read
        next_ = block.get();
        left_ = size;
        last_size_ = size;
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
    std::vector<std::shared_ptr<const void>> new_blocks_;
    char* next_ = nullptr;
    std::size_t left_ = 0;
    std::size_t last_size_ = 0;  // of the last block begun
  };

  // A long document's values are stored and fingerprinted on a thread of the stage's own (the
  // worker) while the run's thread reads the tokens of the blocks after theirs. What the worker
  // needs of a block goes to it in a batch of blocks: the block's tokens (with the texts they need
  // beyond the block); stored, they give each string long enough to fingerprint.
  struct BatchValue {
    std::string_view path;  // in the processor's path texts, which never move
    std::string_view string;
    std::size_t first_piece = 0, pieces = 0;  // its runs in the block (ValueBatch::pieces)
    bool plain = false;
  };
  struct BatchBlock {
    std::shared_ptr<const void> keeper;
    // The block is read but its values are not stored yet: they are stored (ValueBatch::tokens,
    // at `tokens`) where the block is fingerprinted, and `values` and `scale` are not set.
    bool store_there = false;
    std::size_t tokens = 0;
    bool kept = false;
    bool quiet = false;  // its values take the quick path of value_step
    bool debug = false;  // the processor's target wanted debug records
    std::uint64_t input_bytes = 0;  // taken in with it
    double scale = 0;               // room for the values foreseen (see reserve_for_expected): 0 for none
    std::size_t first_value = 0, values = 0;
    // Records the run's thread wrote reading the block's tokens, then those the store worker wrote
    // for the block: written before the block's others.
    std::vector<log::HeldRecord> held_before;
  };
  struct ValueBatch {
    std::vector<BatchBlock> blocks;
    std::vector<BatchValue> values;
    std::vector<Piece> pieces;
    // The values' hashes for the seen strings (json_string_dedupe_hashes), when the store worker
    // worked them out; else none.
    std::vector<std::uint64_t> hashes;
    JsonProcessor::TextArena copies;
    // The tokens of blocks to store; those of blocks gone are kept (with their room) for others.
    std::vector<std::unique_ptr<JsonProcessor::TokenizedBlock>> tokens, spare_tokens;
    std::unique_ptr<JsonProcessor::TokenizedBlock> take_spare_tokens() {
      if (spare_tokens.empty()) return std::make_unique<JsonProcessor::TokenizedBlock>();
      auto out = std::move(spare_tokens.back());
      spare_tokens.pop_back();
      return out;
    }
    void clear() {
      blocks.clear();
      values.clear();
      pieces.clear();
      hashes.clear();
      copies.clear();
      for (auto& t : tokens) spare_tokens.push_back(std::move(t));
      tokens.clear();
    }
  };
  class Worker;
  // A picked string of a batch, in the batch's order (see fingerprint_split).
  struct SplitString {
    const BatchValue* value;
    std::span<const Piece> pieces;  // its runs in a kept block, else none
  };
  // A string a helper picked and cut: its text's chunks (views into picked.text()), `cuts` of them
  // from `cuts_from` on in that helper's list, and the records written meanwhile.
  struct HelpedString {
    PickedString picked;
    std::size_t helper = 0, cuts_from = 0, cuts = 0;
    std::vector<log::HeldRecord> records;
  };
  class StringHelpers;

  // Fills `batch` with a block's strings to fingerprint, those the processor `stored` (`copy`:
  // those not standing in a kept block are copied); `block` gives the facts of the block.
  void add_to_batch(ValueBatch& batch, const std::vector<JsonProcessor::Stored>& stored, const BatchBlock& block,
                    bool copy);
  // Fingerprints a batch's blocks, one after another.
  void fingerprint_batch(const ValueBatch& batch);
  // The same on the fingerprint worker: the records of each block (those the store worker held
  // before its own) go to `held` in order.
  void fingerprint_batch(const ValueBatch& batch, log::Capture& capture, std::vector<log::HeldRecord>& held);
  // The store worker's part: stores the values of a batch's blocks and hands their strings on to
  // the fingerprint worker.
  void store_batch(const ValueBatch& batch, log::Capture& capture);
  // fingerprint_batch with the helpers (see StringHelpers) for a batch of quiet blocks; false (and
  // nothing done) for any other.
  bool fingerprint_split(const ValueBatch& batch, log::Capture& capture, std::vector<log::HeldRecord>& held);
  void fingerprint_block(const ValueBatch& batch, const BatchBlock& block);
  // The hashes json_string_dedupe_hashes gives the strings of `values`, into `out` (`texts`: room).
  void hash_values(std::span<const BatchValue> values, std::vector<std::string_view>& texts,
                   std::vector<std::uint64_t>& out) const;
  // The hashes of the batch's values [first, first + n): the store worker's, else worked out here.
  const std::uint64_t* value_hashes(const ValueBatch& batch, std::size_t first, std::size_t n);
  // Where a picked string's text stands in the block (its `pieces` there), the block kept by the
  // fingerprints when chunks point into it.
  ValueInBlock place_value(const PickedString& picked, std::span<const Piece> pieces,
                           const std::shared_ptr<const void>& keeper);
  // `read` and `hash`: the value as read and its hash in the seen strings, for its OBO decision.
  void value_step(std::string_view path, std::string_view text, const ValueInBlock& in_block,
                  std::string_view read = {}, std::uint64_t hash = 0);
  // Under OBO: notes the values a block stored, and those it read and replaced at their paths
  // before storing them (see values_collide).
  void note_values(const std::vector<JsonProcessor::Stored>& values);
  // Under OBO: has the strings that a later value at their path replaced before they were
  // fingerprinted (`gone`) decided on, those not met in the run before.
  void decide_superseded(const std::vector<JsonProcessor::Stored>& gone);
  // A chunk of a value's `text` as the fingerprints keep it: a view into the block where the value
  // stands there (`in_block`), else a copy.
  std::string_view keep_chunk(std::string_view text, const ValueInBlock& in_block, std::string_view chunk);
  // The quick path's part of value_step that follows the value's order: its `cuts` (as ae_chunks_of
  // gives them for the non-empty `text`) on their way into the fingerprints.
  void add_value_cuts(std::string_view path, std::string_view text, const ValueInBlock& in_block,
                      std::span<const ChunkMap::Entry> cuts);
  // `seen`: the input's bytes taken in with the block.
  double reserve_for_expected(std::uint64_t seen);
  // The room a block's values need: in the seen strings (before they are looked up), and in the
  // paths and fingerprints (before they are added).
  void reserve_seen_for_block(const BatchBlock& block);
  void reserve_for_block(const BatchBlock& block);
  void add_pending_values();
  // Waits until the workers have stored and fingerprinted every block handed over and writes the
  // records they held back; afterwards the stage's state is the run thread's again. `rethrow`:
  // throws a worker's fault.
  void settle_worker(bool rethrow);

  RunContext& ctx_;
  OboStage& obo_;

  // The run thread's state.
  JsonProcessor json_;
  std::optional<std::uint64_t> expected_bytes_;  // the store worker's while it runs
  bool values_may_be_quiet_ = false;  // neither the run's debug records nor OBO need values
  std::vector<JsonProcessor::Stored> stored_values_;  // what the latest block stored (on the run's thread)
  std::unique_ptr<ValueBatch> batch_ = std::make_unique<ValueBatch>();  // being filled for the worker
  ValueBatch here_;  // a block fingerprinted on the run's thread
  std::unique_ptr<Worker> worker_;        // fingerprints
  std::unique_ptr<Worker> store_worker_;  // stores the values of the blocks read (with worker_)
  std::unique_ptr<StringHelpers> helpers_;  // pick and cut strings for the fingerprint worker
  bool worker_tried_ = false;  // the workers were started, or are not to be
  // The store worker's state while it runs (the processor's kept values too, and the keepers
  // below): what the latest block stored, and the batch it fills for the fingerprint worker.
  std::vector<JsonProcessor::Stored> stored_there_;
  std::unique_ptr<ValueBatch> stored_;
  std::vector<std::string_view> stored_texts_;
  // Keep the texts of the paths in value_paths_ (views into the processor's path texts).
  std::vector<std::shared_ptr<const void>> path_keepers_;
  // What the kept values' views point into: the keepers of their blocks, and whether some block
  // without one holds a view (the list of blocks as read keeps it then).
  std::vector<std::shared_ptr<const void>> value_keepers_;
  bool values_in_read_ = false;

  // The fingerprint worker's state while it runs (and the fingerprints of the run); the run
  // thread's once the workers are settled.
  std::optional<std::uint64_t> map_expected_bytes_;  // the fingerprints' room not yet judged

  SeenStrings seen_;
  DedupeKeys dedupe_keys_;  // of the hashes strings are remembered by (random under OBO)
  // The path of every fingerprinted JSON value.
  std::vector<std::string_view> value_paths_;
  // Per entry of the fingerprints: the index into value_paths_ of the latest JSON value holding it.
  static constexpr std::uint32_t kNoPath = dava::JsonValuePaths::kNone;
  std::vector<std::uint32_t> value_path_of_;
  // Chunks of JSON values on their way into the fingerprints (their bytes in value_bytes_).
  struct PendingValueChunk {
    std::uint64_t key;
    std::string_view chunk;
    std::uint32_t path;
  };
  static constexpr std::size_t kValueBatch = 4096;
  std::vector<PendingValueChunk> pending_values_;
  bool quiet_values_ = false;                // values take the quick path of value_step (this block)
  std::vector<ChunkMap::Entry> value_cuts_;  // the cuts of the current value
  ByteArena value_bytes_;
  bool values_in_source_ = false;  // chunks of values point into blocks the intake keeps
  struct Candidate {
    const BatchValue* value;
    std::uint64_t hash;
    bool is_new = false;
  };
  std::vector<Candidate> candidates_;  // a block's strings long enough to fingerprint
  std::vector<std::string_view> candidate_texts_;  // their texts and hashes, hashed in one go
  std::vector<std::uint64_t> candidate_hashes_;
  // Its strings to fingerprint, each with its runs in the block and the candidate it is.
  struct Picked {
    PickedString picked;
    std::span<const Piece> pieces;
    const Candidate* from;
  };
  std::vector<Picked> picked_;
  // Under OBO: what stood at each path of a value (views into the processor's path texts), and
  // whether two different values stood at one.
  struct PathValues {
    std::uint64_t hash = 0;   // of the string, as the seen strings hash it
    std::size_t count = 0;    // times it stood there
    bool string = false;      // else a value other than a string, unlike any other value
  };
  std::unordered_map<std::string_view, PathValues> path_values_;
  bool values_collide_ = false;
  // A batch's strings to fingerprint, in order, and where each block's end (fingerprint_split).
  std::vector<SplitString> split_;
  std::vector<std::size_t> split_ends_;
};

}  // namespace vz::pipeline
