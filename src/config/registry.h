// The parameter registry: every configuration parameter with its canonical key (where its value
// lands in ProcessorConfig), its legacy key (where the configuration document carries it,
// possibly with {templates}), its environment variable and a typed default. The default's type
// decides how an environment value is parsed; the default itself is never written into the
// configuration (the section defaults are the starting values).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

namespace vz::config {

// String, Number, Boolean or Array of texts, in this order.
using ConfigValue = std::variant<std::string, double, bool, std::vector<std::string>>;

// String("ae"), Number(16384.0), Boolean(false), Array(["a", "b"]).
std::string debug_form(const ConfigValue& value);

struct ConfigParameter {
  ConfigValue default_value;
  std::string_view param_name;
  std::string_view legacy_key;
  std::string_view canonical_key;
  std::string_view description;
  std::string_view section;
  std::optional<std::string_view> env_var;
  bool empty_ok = false;  // when false, a missing or empty value is logged
};

struct ConfigRegistry {
  std::vector<ConfigParameter> parameters;               // registration order, repeats included
  std::unordered_map<std::string_view, size_t> index;  // name -> latest row of that name
};

// True when VYR_CONFIG_FILE and VYR_DEPLOYMENT_ID are set and VYR_API_KEY and VYR_QUORL_HOST are
// not (set: present and valid UTF-8, empty included).
bool is_internal_deployment();

void register_parameter(ConfigRegistry& registry, ConfigParameter parameter);

// Builds the registry of the current deployment mode (183 rows external, 184 internal).
ConfigRegistry build_config_registry();

}  // namespace vz::config
