// Process-wide configuration state: the stored ProcessorConfig with its initialisation flag, and
// the OBO failure flag. Each cell is created on first use and guarded by a reader-writer lock;
// lock order everywhere: initialisation flag, configuration, OBO failure flag (then the OBO
// processor slot, owned by the OBO code). Readers get copies and hold no lock afterwards.
#pragma once

#include "config/config.h"
#include "config/core_error.h"

#include <tl/expected.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

namespace vz::config {

// Stores the configuration and sets the initialisation flag.
tl::expected<void, std::string> set_global_config(ProcessorConfig config);

// A copy of the stored configuration, or "Global configuration not initialized. Call configure first."
tl::expected<ProcessorConfig, std::string> get_global_config();

// The stored configuration itself, shared and never changed (a later set_global_config stores a
// new one), with the failures of get_global_config: no copy for a run that only reads it.
tl::expected<std::shared_ptr<const ProcessorConfig>, std::string> shared_global_config();

// Reads from the stored configuration without copying the whole record: `read` runs on the shared
// record, outside the configuration's locks, and copies out what it needs. Fails with the texts of
// get_global_config.
tl::expected<void, std::string> visit_global_config(const std::function<void(const ProcessorConfig&)>& read);

template <class Read>
auto read_global_config(Read&& read)
    -> tl::expected<std::invoke_result_t<Read, const ProcessorConfig&>, std::string> {
  std::optional<std::invoke_result_t<Read, const ProcessorConfig&>> out;
  auto visited = visit_global_config([&](const ProcessorConfig& c) { out.emplace(read(c)); });
  if (!visited) return tl::unexpected(std::move(visited.error()));
  return std::move(*out);
}

// A copy of the stored configuration, or nothing; never fails.
std::optional<ProcessorConfig> try_global_config();

// The stored configuration's file-name suffixes, or the defaults when there is none (or no
// `global` section).
FilenameSuffixes global_filename_suffixes();

// The OBO failure flag: set when initialising the OBO processor failed; while it is set no OBO
// processor is handed out. A later successful initialisation clears it.
bool obo_init_failed();
void set_obo_init_failed(bool failed);

// Whether the OBO processor slot may be consulted, decided from the initialisation flag, the stored
// configuration's `obo.enable_obo` and the OBO failure flag, taking their locks in order.
// Disabled logs "get_global_obo_processor: OBO is disabled in configuration, returning None".
enum class OboGate { NotInitialized, Disabled, Failed, Open };
OboGate obo_gate();
// The same, running `when_open` while the three read locks are still held when the gate is open
// (the OBO code takes its processor slot's lock inside it, last in the lock order).
OboGate obo_gate(const std::function<void()>& when_open);

// Creates the directory (and parents) and restricts it to mode 0o700. Failures are logged or
// ignored, never reported.
void ensure_private_dir(const std::filesystem::path& path);

}  // namespace vz::config
