// The match transformer: after a run's graph lookups, where each fingerprint's chunk text occurs
// in each input block, which edges those occurrences point to, how often each edge is hit per
// block and which one dominates, how similar the blocks are and which repeat an earlier one, and
// (when configured) the same with junk taken out of the blocks first.
//
// Inputs beyond the size limits get a reduced document that only states their size: more than
// 1 MiB of input, more than 1000 fingerprints, more than 1000 blocks, or more than 100,000
// matches (counted before any match object is built). Counts and sums are unsigned 64-bit.
//
// Records go to the target "voroved::transformer".
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "config/config.h"
#include "dava/fingerprint_map.h"

namespace vz::transformer {

inline constexpr std::string_view kTarget = "voroved::transformer";

inline constexpr uint64_t kMaxInputBytes = 1'048'576;
inline constexpr size_t kMaxFingerprints = 1000;
inline constexpr size_t kMaxBlocks = 1000;
inline constexpr uint64_t kMaxMatches = 100'000;

inline constexpr double kDefaultJaccardThreshold = 0.13;
inline constexpr double kDefaultCosineThreshold = 0.48;

using NmerEdges = std::unordered_map<uint64_t, std::vector<std::string>>;
using EdgeData = std::unordered_map<std::string, nlohmann::json>;

struct TransformOutput {
  nlohmann::json document;
  std::optional<std::string> redacted_text;  // always absent: the pipeline keeps its own redaction
};

// The enrichment document of one run. Its inputs are left unchanged; it keeps nothing between
// calls and has no failure of its own.
TransformOutput transform_results(const config::TransformerConfig& config, const dava::FingerprintMap& fingerprints,
                                  const NmerEdges& nmer_to_edges, const EdgeData& edge_to_auth,
                                  const std::vector<std::string>& input_blocks);
// The same over views of the blocks.
TransformOutput transform_results(const config::TransformerConfig& config, const dava::FingerprintMap& fingerprints,
                                  const NmerEdges& nmer_to_edges, const EdgeData& edge_to_auth,
                                  const std::vector<std::string_view>& input_blocks);

// --- The stages, on their own (used by transform_results) ---

// A block's n-mers as (n-mer index, number of matches carrying it), ascending by index; the
// indexes are below the universe size given with them.
using BlockNmerCounts = std::vector<std::pair<uint32_t, uint64_t>>;

// Three n-by-n matrices, row-major, over the blocks in order: Jaccard similarity and cosine
// similarity of the blocks' n-mers, and the number of n-mers both blocks hold.
struct SimilarityMatrices {
  size_t n = 0;
  std::vector<double> jaccard;
  std::vector<double> cosine;
  std::vector<uint64_t> overlap;
};
SimilarityMatrices compute_similarity_matrices(const std::vector<BlockNmerCounts>& blocks, size_t universe);

// For each block, whether a chain of pairs at or above a threshold (Jaccard, or cosine) links it
// to a block that comes before it.
std::vector<bool> find_duplicate_blocks(const SimilarityMatrices& m, double jaccard_threshold,
                                        double cosine_threshold);

// `text` without every byte that lies in one of the [start, end) ranges; `ranges` must be
// sorted by start. Overlapping ranges remove their union; ends past the text are cut there.
std::string remove_ranges(std::string_view text, const std::vector<std::pair<size_t, size_t>>& ranges);

}  // namespace vz::transformer
