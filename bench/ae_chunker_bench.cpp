// AE chunking with XXH3 n-mers: throughput on random bytes and on text that refuses every cut.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string>

#include "pipeline/ae_chunker.h"

using vz::pipeline::AeChunker;

namespace {

// Times AeChunker over in-memory inputs, whole or cut into blocks, with chunks copied or borrowed.
// Each benchmark fetches or builds its input before the timed loop, then chunk_all feeds it
// through and returns the chunk count, which DoNotOptimize keeps alive. The random input is a
// function-local static with a fixed seed, so the benchmarks share one buffer and runs see the
// same bytes.
const std::string& random_bytes() {
  static const std::string data = [] {
    std::string s(64u << 20, '\0');
    std::mt19937_64 rng(42);
    for (std::size_t i = 0; i + 8 <= s.size(); i += 8) {
      const std::uint64_t v = rng();
      std::memcpy(&s[i], &v, 8);
    }
    return s;
  }();
  return data;
}

std::size_t chunk_all(const std::string& data, std::size_t block, AeChunker::Retain retain) {
  // A new chunker for every pass, so no state carries over between iterations.
  AeChunker ae(64, 32);
  std::size_t chunks = 0;
  // substr clamps the last block to what is left; block must not be 0, or i would never advance.
  for (std::size_t i = 0; i < data.size(); i += block)
    if (auto m = ae.process(std::string_view(data).substr(i, block), retain)) chunks += m->size();
  // Must follow the last block: chunks returned only at the end of input are counted here.
  if (auto m = ae.finish()) chunks += m->size();
  return chunks;
}

void BM_AeRandom64MiB_OneBlock(benchmark::State& state) {
  const auto& data = random_bytes();
  for (auto _ : state) benchmark::DoNotOptimize(chunk_all(data, data.size(), AeChunker::Retain::Copy));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_AeRandom64MiB_OneBlock)->Unit(benchmark::kMillisecond);

void BM_AeRandom64MiB_Borrowed(benchmark::State& state) {
  const auto& data = random_bytes();
  std::size_t chunks = 0;
  for (auto _ : state) benchmark::DoNotOptimize(chunks = chunk_all(data, data.size(), AeChunker::Retain::Borrow));
  state.counters["chunks"] = static_cast<double>(chunks);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_AeRandom64MiB_Borrowed)->Unit(benchmark::kMillisecond);

void BM_AeRandom64MiB_8KiBBlocks(benchmark::State& state) {
  const auto& data = random_bytes();
  for (auto _ : state) benchmark::DoNotOptimize(chunk_all(data, 8192, AeChunker::Retain::Copy));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_AeRandom64MiB_8KiBBlocks)->Unit(benchmark::kMillisecond);

// About 1 MB of text in which every cut would split a character: one chunk, the whole input.
void BM_AeRefusedCuts1MB(benchmark::State& state) {
  std::string text;
  // 1 + 62 + 3 = 66 bytes per round, 1,056,000 in all.
  for (int i = 0; i < 16000; ++i) text += " " + std::string(62, 'a') + "\xef\xbf\xbd";
  for (auto _ : state) benchmark::DoNotOptimize(chunk_all(text, static_cast<std::size_t>(state.range(0)), AeChunker::Retain::Copy));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
// 1 << 30 exceeds the text, so it goes in as one block; 8192 makes 129 calls.
BENCHMARK(BM_AeRefusedCuts1MB)->Arg(1 << 30)->Arg(8192)->Unit(benchmark::kMillisecond);

}  // namespace
