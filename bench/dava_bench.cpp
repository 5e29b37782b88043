// DAVA files of one million n-mers: writing (sort, encode, write, rename) a new file and over an
// existing one, reading back, and merging into a result.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>

#include "dava/format.h"
#include "dava/results.h"

namespace {

std::vector<uint64_t> random_nmers(size_t n, uint64_t seed = 0x9e3779b97f4a7c15ull) {
  std::vector<uint64_t> v(n);
  uint64_t x = seed;
  for (auto& e : v) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    e = x;
  }
  return v;
}

const std::string kHex(64, 'c');

std::filesystem::path bench_dir() {
  auto dir = std::filesystem::temp_directory_path() / ("dava_bench_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  return dir;
}

// Writing a new file (the one of the previous iteration is removed outside the timing).
void BM_WriteDava1M(benchmark::State& state) {
  const auto nmers = random_nmers(1'000'000);
  const auto dir = bench_dir();
  for (auto _ : state) {
    auto path = vz::dava::write_dava_file(nmers, kHex, dir.string(), ".rbixb", nmers.size(), nmers.size());
    if (!path) state.SkipWithError(path.error().display().c_str());
    state.PauseTiming();
    std::filesystem::remove(*path);
    state.ResumeTiming();
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_WriteDava1M)->Unit(benchmark::kMillisecond);

// Replacing a file of that name that holds other n-mers (the same name and length).
void BM_RewriteDava1M(benchmark::State& state) {
  const std::vector<uint64_t> lists[2] = {random_nmers(1'000'000), random_nmers(1'000'000, 12345)};
  const auto dir = bench_dir();
  size_t i = 0;
  for (auto _ : state) {
    const auto& nmers = lists[i++ % 2];
    auto path = vz::dava::write_dava_file(nmers, kHex, dir.string(), ".rbixb", 1, 1);
    if (!path) state.SkipWithError(path.error().display().c_str());
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_RewriteDava1M)->Unit(benchmark::kMillisecond);

void BM_ReadDava1M(benchmark::State& state) {
  const auto nmers = random_nmers(1'000'000);
  const auto dir = bench_dir();
  const auto path = *vz::dava::write_dava_file(nmers, kHex, dir.string(), ".rbixb", 1, 1);
  for (auto _ : state) {
    auto opened = vz::dava::open_dava_file(path);
    auto docs = vz::dava::read_dava_documents(opened->first, opened->second);
    if (!docs || (*docs)[0].fingerprints.size() != nmers.size()) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(docs);
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ReadDava1M)->Unit(benchmark::kMillisecond);

// Merging a file of 1M n-mers into a result: into an empty one (arg 0 = 0), or into one holding
// 1M fingerprints with 16-byte chunks of which half are in the file (arg 0 = 1); the result's map
// either shared with another record, so the merge copies it (arg 1 = 1), or its own (arg 1 = 0).
void BM_MergeIndex1M(benchmark::State& state) {
  const auto nmers = random_nmers(1'000'000);
  const auto dir = bench_dir();
  const auto path = *vz::dava::write_dava_file(nmers, kHex, dir.string(), ".rbixb", 1, 1);
  vz::dava::FingerprintMap existing;
  if (state.range(0) != 0) {
    const auto others = random_nmers(1'500'000);
    for (size_t i = 0; i < 500'000; ++i) existing.insert(nmers[i], std::string(16, 'c'));
    for (size_t i = 1'000'000; i < 1'500'000; ++i) existing.insert(others[i] ^ 1, std::string(16, 'c'));
  }
  const bool shared = state.range(1) != 0;
  for (auto _ : state) {
    state.PauseTiming();
    vz::dava::FingerprintResults results;
    results.fingerprints = std::make_shared<const vz::dava::FingerprintMap>(existing);
    const auto other_holder = shared ? results.fingerprints : nullptr;
    state.ResumeTiming();
    auto added = vz::dava::merge_index(results, path);
    if (!added) state.SkipWithError(added.error().display().c_str());
    benchmark::DoNotOptimize(results);
    state.PauseTiming();
    results = {};  // frees outside the timing
    state.ResumeTiming();
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_MergeIndex1M)->Args({0, 0})->Args({1, 0})->Args({1, 1})->Unit(benchmark::kMillisecond);

}  // namespace
