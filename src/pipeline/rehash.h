// Rehash selection: which blocks of a pipeline run are, as processed, exactly one of the run's
// chunks whose n-mer the caller asks for.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pipeline/nmer_table.h"
#include "pipeline/pipeline_core.h"

namespace vz::pipeline {

struct RehashChunk {
  std::uint64_t start_byte = 0;  // offset of the block's first byte, counted over the blocks as read
  std::uint64_t end_byte = 0;    // start_byte + the length of the block as read
  std::uint64_t nmer_hash = 0;
  std::string chunk_bytes;       // the block as read
};

// Walks the blocks as read with a running offset and keeps each block whose processed form equals
// a fingerprinted chunk with a targeted n-mer; ascending by start_byte.
std::vector<RehashChunk> select_rehash_chunks(const PipelineResult& result, const NmerSet& targets);

}  // namespace vz::pipeline
