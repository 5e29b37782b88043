#include "pipeline/run_context.h"

#include <algorithm>

namespace vz::pipeline {

RunContext::RunContext(std::shared_ptr<const config::ProcessorConfig> cfg, RunParams params,
                       const PipelineServices& svc)
    : start(Clock::now()), shared_config(std::move(cfg)), config(*shared_config), p(std::move(params)), services(svc),
      window(config.chunker.ae_window.value_or(AeChunker::kDefaultWindow)),
      key_bits(config.chunker.key_bits.value_or(AeChunker::kDefaultKeyBits)), ae_(window, key_bits) {}

std::optional<ChunkMap> RunContext::main_chunks(std::string_view text, const std::shared_ptr<const void>& keeper) {
  if (keeper) lent_.push_back(keeper);
  return ae_.process(text, keeper ? AeChunker::Retain::Borrow : AeChunker::Retain::Copy);
}

void RunContext::add_main_chunks(dava::FingerprintMap& into, const ChunkMap& chunks) {
  for (const auto& k : lent_) into.retain(k);
  lent_.clear();  // retained by `into`, the only map main chunks go to in a run
  add_chunks(into, chunks);
}

void RunContext::add_main_chunks_of(dava::FingerprintMap& into, std::string_view text,
                                    const std::shared_ptr<const void>& keeper, bool lend, const BlockCuts* cuts) {
  if (keeper) lent_.push_back(keeper);
  const auto retain = keeper || lend ? AeChunker::Retain::Borrow : AeChunker::Retain::Copy;
  if (ae_.process_into(text, retain, into, cuts) == 0) return;
  for (const auto& k : lent_) into.retain(k);
  lent_.clear();
}

bool RunContext::reserve_fingerprints_for(std::uint64_t total, std::uint64_t seen, std::uint64_t sampled) {
  constexpr std::size_t kSampleChunks = 256;  // enough chunks for their rate to say what the input cuts like
  if (total < 4 * seen) return true;          // too late to spare much growing
  if (fingerprints.size() < kSampleChunks || sampled == 0) return false;
  // Never more than fit: every chunk is at least a window long.
  const double per_byte = static_cast<double>(fingerprints.size()) / static_cast<double>(sampled);
  const auto likely = static_cast<std::size_t>(static_cast<double>(total) * per_byte * 1.125) + 16;
  const std::size_t n = std::min<std::uint64_t>(likely, total / std::max<std::size_t>(window, 1) + 1);
  if (n > 2 * fingerprints.size()) fingerprints.reserve(n);
  return true;
}

config::RedactionStrategy RunContext::redaction_strategy() const {
  if (config.global && config.global->redaction_strategy) return *config.global->redaction_strategy;
  return config::RedactionStrategy::by_nmers();
}

void add_chunks(dava::FingerprintMap& into, const ChunkMap& chunks) {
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

NmerChunks to_nmer_chunks(const ChunkMap& chunks) {
  NmerChunks out;
  out.reserve(chunks.size());
  for (const auto& e : chunks) out.insert_or_assign(e.key, e.value);
  return out;
}

}  // namespace vz::pipeline
