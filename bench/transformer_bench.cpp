// The match transformer on the inputs its limits allow: one 1 MiB block and 128 blocks of 8 KiB
// of random letters with 1000 fingerprints cut from them, the same with Greek letters (lower-
// casing through ICU), and 1 MiB of one repeated byte (about a million overlapping matches of its
// chunk: the match limit gives the reduced document), and the largest full document.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "transformer/transformer.h"

using namespace vz::transformer;

namespace {

struct Input {
  vz::dava::FingerprintMap fingerprints;
  NmerEdges edges;
  EdgeData data;
  std::vector<std::string> blocks;
};

// `count` blocks of `size` bytes drawn from `alphabet` (whole characters), and 1000 fingerprints
// of 64 to 512 bytes cut from them at random, each with two counted edges.
Input random_input(size_t count, size_t size, const std::vector<std::string>& alphabet) {
  std::mt19937_64 rng(42);
  Input in;
  for (size_t b = 0; b < count; ++b) {
    std::string s;
    s.reserve(size + 4);
    for (;;) {
      const std::string& c = alphabet[rng() % alphabet.size()];
      if (s.size() + c.size() > size) break;
      s += c;
    }
    s.resize(size, ' ');
    in.blocks.push_back(std::move(s));
  }
  while (in.fingerprints.size() < 1000) {
    const std::string& block = in.blocks[rng() % count];
    const size_t len = 64 + rng() % 449;
    size_t start = rng() % (block.size() - len);
    while (start > 0 && (static_cast<unsigned char>(block[start]) & 0xC0) == 0x80) --start;
    const uint64_t nmer = rng() & 0xFFFFFFFF;
    if (!in.fingerprints.insert(nmer, std::string_view(block).substr(start, len))) continue;
    const std::string edge = "LNKD-" + std::to_string(nmer % 97);
    in.edges[nmer] = {edge, "LNKD-all"};
    in.data[edge] = {{"auth.allow", {"user-a", "user-b"}}, {"label", edge}};
  }
  return in;
}

std::vector<std::string> letters() {
  std::vector<std::string> a;
  for (char c = 'a'; c <= 'z'; ++c) a.emplace_back(1, c);
  for (char c = 'A'; c <= 'Z'; ++c) a.emplace_back(1, c);
  return a;
}

std::vector<std::string> greek() {
  std::vector<std::string> a;
  for (const char* s : {"α", "β", "γ", "δ", "ε", "ζ", "η", "θ", "Λ", "Μ", "Ν", "Ξ", "Ο", "Π", "Σ", "Ω", " "}) a.emplace_back(s);
  return a;
}

void run(benchmark::State& state, const Input& in) {
  const vz::config::TransformerConfig config;
  size_t matches = 0;
  bool reduced = false;
  for (auto _ : state) {
    TransformOutput out = transform_results(config, in.fingerprints, in.edges, in.data, in.blocks);
    reduced = out.document.contains("optimized");
    matches = 0;
    if (!reduced)
      for (const auto& b : out.document["matches_in_blocks"]) matches += b["matches"].size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["matches"] = static_cast<double>(matches);
  state.counters["reduced"] = reduced ? 1 : 0;
}

void BM_OneMiBBlockOfLetters(benchmark::State& state) {
  static const Input in = random_input(1, 1 << 20, letters());
  run(state, in);
}
BENCHMARK(BM_OneMiBBlockOfLetters)->Unit(benchmark::kMillisecond);

void BM_128BlocksOf8KiBOfLetters(benchmark::State& state) {
  static const Input in = random_input(128, 8192, letters());
  run(state, in);
}
BENCHMARK(BM_128BlocksOf8KiBOfLetters)->Unit(benchmark::kMillisecond);

void BM_OneMiBBlockOfGreek(benchmark::State& state) {
  static const Input in = random_input(1, 1 << 20, greek());
  run(state, in);
}
BENCHMARK(BM_OneMiBBlockOfGreek)->Unit(benchmark::kMillisecond);

void BM_OneMiBOfOneByte(benchmark::State& state) {
  static const Input in = [] {
    Input i;
    i.blocks.emplace_back(1 << 20, 'a');
    i.fingerprints.insert(1, std::string(65, 'a'));  // the AE chunk of such input
    i.fingerprints.insert(2, std::string(1, 'a'));
    return i;
  }();
  run(state, in);
}
BENCHMARK(BM_OneMiBOfOneByte)->Unit(benchmark::kMillisecond);

// The most matches the full document holds: 100,000 overlapping ones in one block, each with a
// copy of its edge's data.
void BM_100000Matches(benchmark::State& state) {
  static const Input in = [] {
    Input i;
    i.blocks.emplace_back(100'001, 'a');
    i.fingerprints.insert(1, "aa");
    i.edges[1] = {"LNKD-a"};
    i.data["LNKD-a"] = {{"auth.allow", {"user-a", "user-b"}}, {"label", "a"}};
    return i;
  }();
  run(state, in);
}
BENCHMARK(BM_100000Matches)->Unit(benchmark::kMillisecond);

}  // namespace
