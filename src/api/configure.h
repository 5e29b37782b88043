// configure: credentials and host, the configuration document (service, local file or
// nothing), the caller's overrides, loading and storing the configuration, the endpoints,
// the DAVA workspace and the client's connection settings.
#pragma once

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/core_error.h"

namespace vz::api {

struct ConfigureArgs {
  std::optional<std::string> api_key;
  std::vector<std::string> hosts;
  std::optional<nlohmann::json> config_override;  // a JSON object
  std::optional<uint64_t> timeout_secs;
  std::optional<uint64_t> max_retries;
  std::optional<double> initial_backoff;
  std::optional<double> backoff_factor;
};

// Runs every step of `configure` and returns the stored configuration. Soft failures of the
// service side are logged and the call goes on with defaults.
tl::expected<config::ProcessorConfig, config::CoreError> configure_async(const ConfigureArgs& args);

}  // namespace vz::api
