// The configuration work of an offline `configure`: build the parameter registry and load an
// empty document through every layer (no log sink installed, as when Python logging drops debug).
#include "config/loader.h"

#include <benchmark/benchmark.h>

namespace {

void BM_RegistryAndLoadEmptyDocument(benchmark::State& state) {
  const nlohmann::json empty = nlohmann::json::object();
  for (auto _ : state) {
    auto registry = vz::config::build_config_registry();
    auto loaded = vz::config::load_config(registry, empty);
    benchmark::DoNotOptimize(loaded);
  }
}
BENCHMARK(BM_RegistryAndLoadEmptyDocument)->Unit(benchmark::kMicrosecond);

void BM_CopyDefaultConfig(benchmark::State& state) {
  const auto config = vz::config::assemble_default_config();
  for (auto _ : state) {
    auto copy = config;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_CopyDefaultConfig)->Unit(benchmark::kMicrosecond);

}  // namespace
