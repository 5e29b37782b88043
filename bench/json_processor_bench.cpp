// Streaming JSON processor over a 64 MiB document read in 8 KiB blocks.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <malloc.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "pipeline/json_processor.h"

using vz::pipeline::JsonProcessor;

namespace {

// Records of short and long strings, numbers, booleans and arrays; the long texts carry
// escapes and multi-byte characters, and every one differs.
const std::string& document() {
  static const std::string doc = [] {
    std::string s = "[";
    for (std::size_t i = 0; s.size() < (64u << 20); ++i) {
      if (i) s += ",\n";
      s += fmt::format(
          R"({{"id": {}, "name": "user{}", "email": "user{}@example.com", "active": {}, "score": {}.5, )"
          R"("tags": ["alpha", "beta", "gamma"], "bio": "Record {} says: caf\u00e9 \"quoted\" text, )"
          R"(line one\nline two, naïve résumé — with enough words to pass the minimum length."}})",
          i, i, i, i % 2 ? "true" : "false", i % 1000, i);
    }
    return s + "]";
  }();
  return doc;
}

// Bytes allocated and not freed, in MiB (the allocator's count: exact, whatever it keeps cached).
double allocated_mib() { return static_cast<double>(mallinfo2().uordblks) / (1 << 20); }

// `stored`: the run's form, which hands back views of the entries a block stored instead of an
// object holding copies of them, and keeps strings standing whole in a block as views into it
// (the document stays in place).
void run_blocks(benchmark::State& state, bool stored) {
  const std::string& doc = document();
  std::size_t kept = 0;
  double held_mib = 0;
  for (auto _ : state) {
    const double before = allocated_mib();
    JsonProcessor p(16u << 20, static_cast<std::size_t>(state.range(0)));
    std::vector<JsonProcessor::Stored> entries;
    for (std::size_t i = 0; i < doc.size(); i += 8192) {
      const std::string_view block = std::string_view(doc).substr(i, 8192);
      if (stored) {
        auto r = p.process_kept_block(block, entries);
        benchmark::DoNotOptimize(r);
      } else {
        auto r = p.process_block(block);
        benchmark::DoNotOptimize(r);
      }
    }
    const auto values = p.take_kept();
    kept = values.size();
    // What the processor holds at the end: it follows the values kept, not the number of blocks.
    held_mib = allocated_mib() - before;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
  state.counters["values_kept"] = static_cast<double>(kept);
  state.counters["held_MiB"] = held_mib;
}
void BM_JsonProcessor64MiB_8KiBBlocks(benchmark::State& state) { run_blocks(state, false); }
void BM_JsonProcessor64MiB_8KiBBlocks_Stored(benchmark::State& state) { run_blocks(state, true); }
BENCHMARK(BM_JsonProcessor64MiB_8KiBBlocks)->Arg(64)->Arg(1 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JsonProcessor64MiB_8KiBBlocks_Stored)->Arg(64)->Unit(benchmark::kMillisecond);

// The halves a long file's blocks take in a run: the tokens of each 8 KiB block read (kept in
// place), then, with `store`, its values stored. The document is the file VZ_JSON_BENCH_FILE names
// (e.g. bench/real_inputs.py json_records 64 OUT), else the records above.
void run_tokens(benchmark::State& state, bool store) {
  static const std::string file = [] {
    const char* path = std::getenv("VZ_JSON_BENCH_FILE");
    if (path == nullptr) return std::string();
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }();
  const std::string& doc = file.empty() ? document() : file;
  for (auto _ : state) {
    JsonProcessor p(16u << 20, 64);
    std::vector<std::unique_ptr<JsonProcessor::TokenizedBlock>> tokens;
    for (int i = 0; i < 8; ++i) tokens.push_back(std::make_unique<JsonProcessor::TokenizedBlock>());
    std::vector<JsonProcessor::Stored> entries;
    std::size_t k = 0;
    for (std::size_t i = 0; i < doc.size(); i += 8192, k = (k + 1) % tokens.size()) {
      auto r = p.read_tokens(std::string_view(doc).substr(i, 8192), true, *tokens[k]);
      benchmark::DoNotOptimize(r);
      if (store) p.store_tokens(*tokens[k], entries);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
void BM_JsonTokens_8KiBBlocks(benchmark::State& state) { run_tokens(state, false); }
void BM_JsonTokens_8KiBBlocks_Stored(benchmark::State& state) { run_tokens(state, true); }
BENCHMARK(BM_JsonTokens_8KiBBlocks)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JsonTokens_8KiBBlocks_Stored)->Unit(benchmark::kMillisecond);

// Strings that hold JSON documents (records of long strings, an array, an object), 8 MiB of
// them read in 8 KiB blocks; with keep_superseded (as under OBO) each is read with the values a
// repeated key would replace.
void BM_JsonNestedStrings8MiB(benchmark::State& state) {
  static const std::string doc = [] {
    std::string s = "{";
    for (std::size_t i = 0; s.size() < (8u << 20); ++i) {
      const std::string held = fmt::format(
          R"({{"title": "Record {} of the ledger, with a title long enough to be kept as a value", )"
          R"("body": "It says what record {} holds: words, more words and yet more words to pass the length", )"
          R"("meta": {{"owner": "owner {} of the ledger and of all the records kept beside it", "n": {}}}, )"
          R"("lines": ["the first line of record {} is long enough to be a value", "a second one"]}})",
          i, i, i, i, i);
      if (i) s += ", ";
      s += fmt::format(R"("d{}": {})", i, nlohmann::json(held).dump());
    }
    return s + "}";
  }();
  for (auto _ : state) {
    JsonProcessor p(16u << 20, 64);
    p.keep_superseded(state.range(0) != 0);
    std::vector<JsonProcessor::Stored> entries;
    for (std::size_t i = 0; i < doc.size(); i += 8192) {
      auto r = p.process_kept_block(std::string_view(doc).substr(i, 8192), entries);
      benchmark::DoNotOptimize(r);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_JsonNestedStrings8MiB)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
