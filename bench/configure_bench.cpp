// configure in offline mode (no credentials anywhere): registry, loader, storing the
// configuration, the workspace check and the client rebuild.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include "api/configure.h"

namespace {

void prepare_environment() {
  for (const char* v : {"VYR_API_KEY", "VYR_QUORL_HOST", "VYR_CONFIG_FILE", "VYR_DEPLOYMENT_ID"}) unsetenv(v);
  auto dir = std::filesystem::temp_directory_path() / "vz_configure_bench";
  setenv("VYR_LOCAL_DATA_DIR", dir.c_str(), 1);
}

void run_configure(benchmark::State& state) {
  vz::api::ConfigureArgs args;
  for (auto _ : state) {
    auto cfg = vz::api::configure_async(args);
    if (!cfg) state.SkipWithError("configure failed");
    benchmark::DoNotOptimize(cfg);
  }
}

void BM_ConfigureOffline(benchmark::State& state) {
  prepare_environment();
  setenv("HOSTNAME", "bench-host", 1);
  run_configure(state);
}
BENCHMARK(BM_ConfigureOffline)->Unit(benchmark::kMillisecond);

// The same with HOSTNAME unset, so that every client rebuild runs the `hostname` command.
void BM_ConfigureOfflineHostnameCommand(benchmark::State& state) {
  prepare_environment();
  unsetenv("HOSTNAME");
  unsetenv("COMPUTERNAME");
  run_configure(state);
}
BENCHMARK(BM_ConfigureOfflineHostnameCommand)->Unit(benchmark::kMillisecond);

}  // namespace
