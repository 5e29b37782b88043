#include "pipeline/rehash.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>

#include "common/runtime.h"

namespace vz::pipeline {

std::vector<RehashChunk> select_rehash_chunks(const PipelineResult& result, const NmerSet& targets) {
  std::vector<RehashChunk> selected;
  if (targets.size() == 0 || !result.source_blocks || !result.input_blocks || !result.fingerprints) return selected;
  // The chunks of the targeted n-mers, by their bytes: no other can be selected. (A chunk's n-mer
  // is its hash, so no chunk stands under two n-mers.) A long run's map is walked with an
  // interruption point every so many entries.
  constexpr std::size_t kStopEvery = 1 << 16;
  std::unordered_map<std::string_view, std::uint64_t> by_chunk;
  std::size_t seen = 0;
  for (const auto& [nmer, chunk] : *result.fingerprints) {
    if (++seen % kStopEvery == 0) runtime::stop_point();
    if (targets.contains(nmer)) by_chunk[chunk] = nmer;
  }

  const dava::BlockList& read = *result.source_blocks;
  const dava::BlockList& processed = *result.input_blocks;
  std::uint64_t offset = 0;
  for (std::size_t i = 0; i < read.size(); ++i) {
    const std::uint64_t start = offset;
    offset += read[i].size();
    if (i >= processed.size()) continue;
    auto it = by_chunk.find(processed[i].view());
    if (it == by_chunk.end() || !targets.contains(it->second)) continue;
    selected.push_back(RehashChunk{start, offset, it->second, std::string(read[i].view())});
  }
  std::stable_sort(selected.begin(), selected.end(),
                   [](const RehashChunk& a, const RehashChunk& b) { return a.start_byte < b.start_byte; });
  return selected;
}

}  // namespace vz::pipeline
