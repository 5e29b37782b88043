// The layered configuration loader: section defaults, then the configuration document by legacy
// key, then environment variables, then the deployment settings; then the CQF settings are
// validated. Values reach ProcessorConfig only through apply_config_values, by canonical key.
#pragma once

#include "config/config.h"
#include "config/core_error.h"
#include "config/registry.h"

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace vz::config {

// Dotted key -> value; never holds an object value (arrays stay whole).
using FlatMap = std::map<std::string, nlohmann::json>;

// Flattens a JSON object into dotted keys ({"a": {"b": 1}} -> "a.b": 1). Members are visited in
// byte order of their names, so a member named "a.b" beats the nested path a -> b.
// Fails with Configuration "Expected a JSON object" for any other value.
tl::expected<FlatMap, CoreError> flatten_json_object(const nlohmann::json& value);

// Stores one value under its canonical key, converted by the field's kind. A value of the wrong
// kind is ignored; an unknown key is kept in `unclaimed_config`. Always succeeds.
tl::expected<void, CoreError> apply_config_values(ProcessorConfig& config, std::string_view key,
                                                  const nlohmann::json& value);

// Loads the configuration from the registry rows (in registration order) and a configuration
// document (a JSON object, usually already flat).
tl::expected<ProcessorConfig, CoreError> load_config(const std::vector<ConfigParameter>& parameters,
                                                     const nlohmann::json& document);
tl::expected<ProcessorConfig, CoreError> load_config(const ConfigRegistry& registry, const nlohmann::json& document);

// Serde-style debug form of a JSON value, as the loader's messages show it: Null, Bool(true),
// Number(3), String("x"), Array [..], Object {..}.
std::string json_debug_form(const nlohmann::json& value);

}  // namespace vz::config
