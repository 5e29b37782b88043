#include "pipeline/rehash.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>

namespace vz::pipeline {

std::vector<RehashChunk> select_rehash_chunks(const PipelineResult& result, const NmerSet& targets) {
  std::vector<RehashChunk> selected;
  if (targets.size() == 0 || !result.source_blocks || !result.input_blocks || !result.fingerprints) return selected;
  std::unordered_map<std::string_view, std::uint64_t> by_chunk;
  by_chunk.reserve(result.fingerprints->size());
  for (const auto& [nmer, chunk] : *result.fingerprints) by_chunk[chunk] = nmer;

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
