// DAVA files of one million n-mers: writing (sort, encode, write, rename) and reading back.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>

#include "dava/format.h"

namespace {

std::vector<uint64_t> random_nmers(size_t n) {
  std::vector<uint64_t> v(n);
  uint64_t x = 0x9e3779b97f4a7c15ull;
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

void BM_WriteDava1M(benchmark::State& state) {
  const auto nmers = random_nmers(1'000'000);
  const auto dir = bench_dir();
  for (auto _ : state) {
    auto path = vz::dava::write_dava_file(nmers, kHex, dir.string(), ".rbixb", nmers.size(), nmers.size());
    if (!path) state.SkipWithError(path.error().display().c_str());
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_WriteDava1M)->Unit(benchmark::kMillisecond);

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

}  // namespace
