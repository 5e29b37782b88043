// What the stages of one pipeline run share: the run's configuration, parameters and services,
// the switches settled at its set-up, the main AE chunker with the texts lent to it, and the
// fingerprint maps every stage adds to. Owned by the run; each stage holds a reference.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "common/log.h"
#include "config/config.h"
#include "config/redaction_strategy.h"
#include "dava/fingerprint_map.h"
#include "pipeline/ae_chunker.h"
#include "pipeline/pipeline_core.h"

namespace vz::pipeline {

inline constexpr std::string_view kChunkerName = "AE";
inline constexpr std::size_t kDefaultJsonMaxBuffer = 1048576;
inline constexpr std::size_t kDefaultMinObjectLength = 64;

// Debug records of a run, checked against the level read once at its set-up.
#define RUN_DEBUG(ctx, ...)                               \
  do {                                                    \
    if ((ctx).debug) VZ_DEBUG(kCoreTarget, __VA_ARGS__); \
  } while (0)

struct RunContext {
  RunContext(std::shared_ptr<const config::ProcessorConfig> cfg, RunParams params, const PipelineServices& svc);

  using Clock = std::chrono::steady_clock;

  Clock::time_point start;
  std::shared_ptr<const config::ProcessorConfig> shared_config;  // kept for the run; never changed
  const config::ProcessorConfig& config;
  RunParams p;
  const PipelineServices& services;

  bool debug = false;  // the core's debug records are wanted (the sink's answer does not change)
  bool enable_json = true, enable_obo = true, enable_cqf = true, enable_throm = false;
  bool is_json = false, dual_active = false;
  std::size_t window;
  std::uint32_t key_bits;
  std::uint32_t block_count = 0;
  std::uint64_t input_bytes = 0;

  dava::FingerprintMap fingerprints;
  dava::FingerprintMap raw_fingerprints;  // only in dual mode

  // The main chunker's chunks of `text`. It borrows the text only when `keeper` keeps it alive as
  // long as the result may (its chunks are views into it); any other text it copies.
  std::optional<ChunkMap> main_chunks(std::string_view text, const std::shared_ptr<const void>& keeper);
  // The bytes of input the main chunker has been given so far.
  std::uint64_t main_bytes_seen() const { return ae_.bytes_seen(); }
  // The bytes of input the main chunker has cut into chunks so far.
  std::uint64_t main_bytes_cut() const { return ae_.bytes_cut(); }
  // The longest chunk of the main chunker so far (see AeChunker::longest_chunk).
  std::uint64_t main_longest_chunk() const { return ae_.longest_chunk(); }
  // The chunk of the main chunker open so far (see AeChunker::open_chunk).
  std::uint64_t main_open_chunk() const { return ae_.open_chunk(); }
  // The bytes of the main chunker a block given next goes on from, and where a copy of them lies
  // (see AeChunker::pending and go_on_from).
  std::string_view main_pending() const { return ae_.pending(); }
  void main_go_on_from(const char* copy) { ae_.go_on_from(copy); }
  // Whatever the main chunker still holds at the end of the input.
  std::optional<ChunkMap> main_tail() { return ae_.finish(); }
  // Adds chunks of the main chunker to `into` with every text lent to the chunker so far.
  void add_main_chunks(dava::FingerprintMap& into, const ChunkMap& chunks);
  // main_chunks and add_main_chunks in one step, the chunks going straight to `into` without a
  // map of the block's own. Only while the chunker's records that count chunks are off. `lend`:
  // the chunker may borrow `text` though no keeper keeps it, the caller keeping it as long as
  // `into` (and the chunker) live.
  // `cuts`: ae_block_cuts() of `text` with the run's window, worked out ahead, when at hand.
  void add_main_chunks_of(dava::FingerprintMap& into, std::string_view text, const std::shared_ptr<const void>& keeper,
                          bool lend = false, const BlockCuts* cuts = nullptr);

  // Room in `fingerprints` for an input of `total` bytes, judged by the chunks of its first
  // `sampled` bytes (of `seen` taken in): an eighth above their rate, so that the map does not grow
  // step by step. Returns false while that rate is not known yet (the question stays open).
  bool reserve_fingerprints_for(std::uint64_t total, std::uint64_t seen, std::uint64_t sampled);

  // The redaction strategy in force: the global section's, else by n-mers.
  config::RedactionStrategy redaction_strategy() const;

 private:
  AeChunker ae_;
  std::vector<std::shared_ptr<const void>> lent_;  // texts lent to the main chunker, not yet retained
};

// Adds a chunk map's entries to `into` as views into the chunker's storage.
void add_chunks(dava::FingerprintMap& into, const ChunkMap& chunks);

// A chunk map as the n-mer -> chunk map the OBO processor is given.
NmerChunks to_nmer_chunks(const ChunkMap& chunks);

}  // namespace vz::pipeline
