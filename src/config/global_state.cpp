#include "config/global_state.h"

#include "common/log.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <system_error>

namespace vz::config {
namespace {

template <class T>
struct Cell {
  std::shared_mutex lock;
  T value{};
};

// Each cell is a lazily created static that lives until the process ends.
Cell<bool>& init_cell() {
  static auto* cell = new Cell<bool>();
  return *cell;
}
// The stored configuration is never changed in place, only replaced whole: runs may share it.
Cell<std::shared_ptr<const ProcessorConfig>>& config_cell() {
  static auto* cell = new Cell<std::shared_ptr<const ProcessorConfig>>();
  return *cell;
}
Cell<bool>& obo_failure_cell() {
  static auto* cell = new Cell<bool>();
  return *cell;
}

}  // namespace

// std::shared_mutex cannot be left unusable by a failed holder, so the lock-acquisition failures
// ("Failed to acquire ... lock: {}") never arise here.
tl::expected<void, std::string> set_global_config(ProcessorConfig config) {
  auto stored = std::make_shared<const ProcessorConfig>(std::move(config));
  std::shared_ptr<const ProcessorConfig> previous;
  {
    std::unique_lock init(init_cell().lock);
    std::unique_lock cfg(config_cell().lock);
    previous = std::exchange(config_cell().value, std::move(stored));
    init_cell().value = true;
  }
  return {};  // the previous configuration is dropped here, outside the locks
}

tl::expected<std::shared_ptr<const ProcessorConfig>, std::string> shared_global_config() {
  std::shared_lock init(init_cell().lock);
  if (!init_cell().value) return tl::unexpected(std::string("Global configuration not initialized. Call configure first."));
  std::shared_lock cfg(config_cell().lock);
  if (!config_cell().value) return tl::unexpected(std::string("Internal error: Configuration state inconsistent."));
  return config_cell().value;
}

// The stored configuration never changes once stored: it is read from the shared record, outside
// the locks.
tl::expected<void, std::string> visit_global_config(const std::function<void(const ProcessorConfig&)>& read) {
  auto stored = shared_global_config();
  if (!stored) return tl::unexpected(std::move(stored.error()));
  read(**stored);
  return {};
}

tl::expected<ProcessorConfig, std::string> get_global_config() {
  return read_global_config([](const ProcessorConfig& c) { return c; });
}

std::optional<ProcessorConfig> try_global_config() {
  auto stored = shared_global_config();
  if (!stored) return std::nullopt;
  return **stored;
}

FilenameSuffixes global_filename_suffixes() {
  // Only the suffixes are copied, not the whole configuration.
  if (const auto stored = shared_global_config(); stored && (*stored)->global) return (*stored)->global->filename_suffixes;
  return default_filename_suffixes();
}

bool obo_init_failed() {
  std::shared_lock lock(obo_failure_cell().lock);
  return obo_failure_cell().value;
}

void set_obo_init_failed(bool failed) {
  std::unique_lock lock(obo_failure_cell().lock);
  obo_failure_cell().value = failed;
}

OboGate obo_gate() { return obo_gate(nullptr); }

OboGate obo_gate(const std::function<void()>& when_open) {
  OboGate gate;
  {
    std::shared_lock init(init_cell().lock);
    if (!init_cell().value) return OboGate::NotInitialized;
    std::shared_lock cfg(config_cell().lock);
    const auto& stored = config_cell().value;
    if (stored && !stored->obo.enable_obo.value_or(false)) {
      gate = OboGate::Disabled;
    } else {
      std::shared_lock failure(obo_failure_cell().lock);
      gate = obo_failure_cell().value ? OboGate::Failed : OboGate::Open;
      if (gate == OboGate::Open && when_open) when_open();
    }
  }
  if (gate == OboGate::Disabled) {
    VZ_DEBUG("voroved::obo_processor", "get_global_obo_processor: OBO is disabled in configuration, returning None");
  }
  return gate;
}

void ensure_private_dir(const std::filesystem::path& path) {
  std::error_code ec;
  if (std::filesystem::exists(path, ec) && !std::filesystem::is_directory(path, ec)) {
    ec = std::make_error_code(std::errc::file_exists);  // something other than a directory is in the way
  } else {
    ec.clear();
    std::filesystem::create_directories(path, ec);
  }
  if (ec) {
    VZ_WARN("voroved::config", "Failed to create {}: {} (os error {})", path.string(), std::strerror(ec.value()),
            ec.value());
  }
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return;
  while (::chmod(path.c_str(), 0700) != 0 && errno == EINTR) {
  }
}

}  // namespace vz::config
