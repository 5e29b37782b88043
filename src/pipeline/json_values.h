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
#include <utility>
#include <vector>

#include "dava/results.h"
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

  // Settles whether values may take the quick path (nothing to log and no OBO decision). After the
  // OBO stage's set-up.
  void set_up();
  // The input's size as its source foresees it: once the start of a long input has shown how many
  // values its bytes hold, the kept values and the seen strings get room for all of them at once.
  void expect_bytes(std::optional<std::uint64_t> total) { expected_bytes_ = total; }
  tl::expected<void, PipelineError> block_step(const IntakeBlock& block);
  // Dual mode: the block as a whole (normalised when it is text) into the raw fingerprints.
  void raw_block_step(const IntakeBlock& block);

  // Adds the chunks still on their way to the fingerprints; no JSON value comes after it.
  void finish();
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

  void value_step(std::string_view path, std::string_view text, const ValueInBlock& in_block);
  void reserve_for_expected();
  void add_pending_values();

  RunContext& ctx_;
  OboStage& obo_;
  JsonProcessor json_;
  SeenStrings seen_;
  std::optional<std::uint64_t> expected_bytes_;
  // The path of every fingerprinted JSON value: a view into the processor's path texts, which
  // path_keepers_ keep.
  std::vector<std::string_view> value_paths_;
  std::vector<std::shared_ptr<const void>> path_keepers_;
  // Per entry of the fingerprints: the index into value_paths_ of the latest JSON value holding it.
  static constexpr std::uint32_t kNoPath = dava::JsonValuePaths::kNone;
  // Chunks of JSON values on their way into the fingerprints (their bytes in value_bytes_).
  struct PendingValueChunk {
    std::uint64_t key;
    std::string_view chunk;
    std::uint32_t path;
  };
  static constexpr std::size_t kValueBatch = 4096;
  std::vector<PendingValueChunk> pending_values_;
  bool values_may_be_quiet_ = false;         // neither the run's debug records nor OBO need values
  bool quiet_values_ = false;                // values take the quick path of value_step (this block)
  std::vector<ChunkMap::Entry> value_cuts_;  // the cuts of the current value
  ByteArena value_bytes_;
  bool values_in_source_ = false;  // chunks of values point into blocks the intake keeps
  std::vector<JsonProcessor::Stored> stored_values_;  // what the latest block stored
  struct Candidate {
    const JsonProcessor::Stored* value;
    std::uint64_t hash;
    bool is_new = false;
  };
  std::vector<Candidate> candidates_;  // its strings long enough to fingerprint
  std::vector<std::string_view> candidate_texts_;  // their texts and hashes, hashed in one go
  std::vector<std::uint64_t> candidate_hashes_;
  // Its strings to fingerprint, each with its runs in the block.
  std::vector<std::pair<PickedString, std::span<const Piece>>> picked_;
  std::vector<std::uint32_t> value_path_of_;
  // What the kept values' views point into: the keepers of their blocks, and whether some block
  // without one holds a view (the list of blocks as read keeps it then).
  std::vector<std::shared_ptr<const void>> value_keepers_;
  bool values_in_read_ = false;
};

}  // namespace vz::pipeline
