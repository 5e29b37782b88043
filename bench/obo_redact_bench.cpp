// Chunk redaction by n-mers: 1,000 listed n-mers over a 1 MiB chunk, against one plain replace
// pass per n-mer (what it equals wherever those passes hide every occurrence without meeting a
// marker).
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>

#include "obo/redaction.h"

namespace {

using vz::obo::ChunkTexts;

struct Input {
  std::string text;
  std::vector<std::string> pieces;
  ChunkTexts chunks;
  std::vector<std::uint64_t> redact;
};

// 1 MiB of text; `pieces` of it become the chunk map, the first 1,000 of them listed. Text:
// words of a 5,000-word vocabulary drawn with Zipf-like frequencies (prose-like), or eight words
// only (very repetitive: every piece's start recurs many times). Cut: the text cut into
// consecutive pieces of 1 KiB, as the chunker would; scattered: pieces of 20 to 300 bytes taken
// anywhere, overlapping.
const Input& input(bool cut, bool repetitive) {
  static Input inputs[2][2];
  Input& in = inputs[cut][repetitive];
  if (!in.text.empty()) return in;
  std::mt19937_64 rng(11);
  std::vector<std::string> vocabulary;
  if (repetitive) {
    vocabulary = {"alpha ", "beta ", "gamma ", "delta\n", "epsilon, ", "zeta. ", "eta ", "theta "};
  } else {
    for (int i = 0; i < 5000; ++i) {
      std::string w;
      for (std::size_t k = 0, n = 2 + rng() % 9; k < n; ++k) w += static_cast<char>('a' + rng() % 26);
      w += i % 17 == 0 ? ", " : i % 23 == 0 ? ".\n" : " ";
      vocabulary.push_back(w);
    }
  }
  std::uniform_real_distribution<double> u(0.0, 1.0);
  while (in.text.size() < (1u << 20)) {
    // Zipf-like: the rank falls off as 1/x.
    const double x = std::pow(static_cast<double>(vocabulary.size()), u(rng));
    in.text += vocabulary[static_cast<std::size_t>(x) - 1];
  }
  in.text.resize(1u << 20);
  if (cut) {
    for (std::size_t at = 0; at < in.text.size(); at += 1024) in.pieces.push_back(in.text.substr(at, 1024));
  } else {
    for (int i = 0; i < 1200; ++i) in.pieces.push_back(in.text.substr(rng() % (in.text.size() - 300), 20 + rng() % 280));
  }
  for (std::size_t i = 0; i < in.pieces.size(); ++i) {
    in.chunks.insert_or_assign(1000 + i, in.pieces[i]);
    if (in.redact.size() < 1000) in.redact.push_back(1000 + i);
  }
  return in;
}

void BM_RedactChunk(benchmark::State& state) {
  const Input& in = input(state.range(0) == 1, state.range(1) == 1);
  for (auto _ : state) {
    std::string out = vz::obo::redact_chunk(in.text, in.chunks, in.redact, vz::config::RedactionStrategy::by_nmers(),
                                            "request_obo");
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(in.text.size()));
}
BENCHMARK(BM_RedactChunk)->ArgsProduct({{1, 0}, {0, 1}})->ArgNames({"cut", "repetitive"})->Unit(benchmark::kMillisecond);

void BM_RedactSequentialPasses(benchmark::State& state) {
  const Input& in = input(state.range(0) == 1, state.range(1) == 1);
  std::vector<std::string_view> needles;
  for (std::size_t i = 0; i < 1000; ++i) needles.push_back(in.pieces[i]);
  std::stable_sort(needles.begin(), needles.end(), [](auto a, auto b) { return a.size() > b.size(); });
  for (auto _ : state) {
    std::string out = in.text;
    for (std::string_view n : needles) out = vz::obo::replace_all_bytes(out, n, vz::obo::redaction_marker(n.size()));
    benchmark::DoNotOptimize(out);
  }
}
// A response decided over all of its chunks, every one of them denied: 1 MiB of prose-like text
// cut into its 8,192 chunks of 128 bytes, all listed.
void BM_RedactEveryChunk(benchmark::State& state) {
  const Input& in = input(true, false);
  static std::vector<std::string> pieces;
  static ChunkTexts chunks;
  static std::vector<std::uint64_t> redact;
  if (pieces.empty()) {
    for (std::size_t at = 0; at < in.text.size(); at += 128) pieces.push_back(in.text.substr(at, 128));
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      chunks.insert_or_assign(i + 1, pieces[i]);
      redact.push_back(i + 1);
    }
  }
  for (auto _ : state) {
    std::string out = vz::obo::redact_chunk(in.text, chunks, redact, vz::config::RedactionStrategy::by_nmers(),
                                            "response_obo");
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_RedactEveryChunk)->Unit(benchmark::kMillisecond);

BENCHMARK(BM_RedactSequentialPasses)->ArgsProduct({{1, 0}, {0, 1}})->ArgNames({"cut", "repetitive"})->Unit(benchmark::kMillisecond);

}  // namespace
