// debug_form.h comes first: once <iomanip> is visible, quoted(std::string) inside it would also
// find std::quoted by argument-dependent lookup.
#include "common/debug_form.h"
#include "config/loader.h"

#include "common/log.h"
#include "common/secrets.h"
#include "common/text.h"

#include <charconv>
#include <cstdlib>
#include <cmath>
#include <unordered_set>

namespace vz::config {
namespace {

using nlohmann::json;
constexpr const char* kTarget = "voroved::config";

// Messages are passed without a prefix, since CoreError::display puts "Configuration error: " in
// front of this kind.
CoreError config_error(std::string message) { return CoreError::configuration(std::move(message)); }

// ---- Templates ------------------------------------------------------------------------------

tl::expected<std::string, std::string> template_value(const std::string& name, const FlatMap& flat) {
  // An exact match decides the outcome even when its value is unusable: an empty or non-text value
  // is an error, and no key with other letter case is tried instead.
  if (auto it = flat.find(name); it != flat.end()) {
    if (it->second.is_string() && !it->second.get_ref<const std::string&>().empty()) {
      return it->second.get<std::string>();
    }
    return tl::unexpected("Template '" + name + "' resolved to non-string or empty value: " + json_debug_form(it->second));
  }
  // Second chance, ignoring ASCII case. Comparing the lengths first spares lowering keys that
  // cannot match, as ASCII lowering keeps the length. The first match in the map's order decides,
  // whether it gives a value or an error.
  const std::string wanted = ascii_lower(name);
  for (const auto& [key, value] : flat) {
    if (key.size() != wanted.size() || ascii_lower(key) != wanted) continue;
    if (value.is_string() && !value.get_ref<const std::string&>().empty()) return value.get<std::string>();
    return tl::unexpected("Template '" + name + "' (case-insensitive) resolved to non-string or empty value: " +
                          json_debug_form(value));
  }
  return tl::unexpected("Template key '" + name + "' not found in flattened JSON");
}

// Replaces every {name} of a legacy key by the text value of the document key `name`.
tl::expected<std::string, std::string> resolve_legacy_key(std::string_view legacy_key, const FlatMap& flat) {
  // Example: with the document key env set to "prod", "db.{env}.host" becomes "db.prod.host". A
  // "}" outside a template is copied as ordinary text.
  if (legacy_key.find('{') == std::string_view::npos) return std::string(legacy_key);
  std::string out;
  std::string name;
  bool in_template = false;
  // The braces are ASCII, so walking bytes splits no multi-byte character.
  for (char c : legacy_key) {
    if (!in_template) {
      if (c == '{') {
        in_template = true;
        name.clear();
      } else {
        out += c;
      }
    } else if (c == '}') {
      in_template = false;
      // The name is trimmed, so "{ env }" works like "{env}". One template that fails gives up the
      // whole key, and the inserted value is not scanned again, so braces inside it stay literal.
      auto value = template_value(std::string(trim(name)), flat);
      if (!value) return tl::unexpected(value.error());
      out += *value;
    } else {
      name += c;
    }
  }
  if (in_template) return tl::unexpected(std::string("Unclosed '{' in json_config template"));
  return out;
}

// False and 0 count as values, and text of blanks only counts as empty. Objects need no case here,
// because flatten_json_object never stores one as an entry of its own.
bool is_empty_value(const json& v) {
  return v.is_null() || (v.is_array() && v.empty()) || (v.is_string() && trim(v.get_ref<const std::string&>()).empty());
}

// ---- Environment values ---------------------------------------------------------------------

// Rows whose values are credentials: their environment values never reach the log.
bool is_secret(const ConfigParameter& p) {
  // Only the last segment of the key is judged: "obo.postgres_password" is tested as
  // "postgres_password".
  std::string_view key = p.canonical_key;
  return is_credential_name(key.substr(key.rfind('.') + 1));  // npos + 1 == 0
}

// Decimal floating-point text as a whole: [+-] (digits [. digits] | . digits) [e [+-] digits],
// or inf, infinity, nan in any case.
tl::expected<double, std::string> parse_number(const std::string& text) {
  if (text.empty()) return tl::unexpected(std::string("cannot parse float from empty string"));
  std::string_view s = text;
  bool negative = false;
  // The sign is taken off by hand because std::from_chars does not accept a leading plus; it is
  // put back at the end.
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  const auto invalid = tl::unexpected(std::string("invalid float literal"));
  // The whole text is checked before the conversion, because std::from_chars would stop quietly at
  // the first character that does not fit and also takes forms such as "nan(...)".
  if (!reads_as_float(text)) return invalid;
  if (ascii_iequals(s, "inf") || ascii_iequals(s, "infinity")) {
    return negative ? -HUGE_VAL : HUGE_VAL;
  }
  // The sign is dropped here, so "-nan" and "nan" give the same result.
  if (ascii_iequals(s, "nan")) return std::nan("");
  double value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // In this case std::from_chars leaves value untouched, so it would still be 0. For "1e400"
  // strtod gives infinity, which to_json later turns into null.
  if (ec == std::errc::result_out_of_range) {
    // Overflow and underflow round to infinity or zero (or a subnormal), as strtod does.
    value = std::strtod(std::string(s).c_str(), nullptr);
  } else if (ec != std::errc() || end != s.data() + s.size()) {
    return invalid;
  }
  return negative ? -value : value;
}

// Parses an environment value by the kind of the row's default; fails only for numbers.
tl::expected<ConfigValue, std::string> parse_env_value(const ConfigValue& kind, const std::string& text) {
  // The cases follow the order of the alternatives in ConfigValue: text, number, boolean, list.
  // to_json and the log masking in load_config use the same indexes, so a reordering has to be
  // carried through all of them.
  switch (kind.index()) {
    case 0: return ConfigValue(std::in_place_index<0>, text);
    case 1: return parse_number(text).map([](double n) { return ConfigValue(std::in_place_index<1>, n); });
    // Exactly "1", or "true" in any case, is true. Any other text, such as "yes" or " true" with a
    // blank, is false without an error.
    case 2: return ConfigValue(std::in_place_index<2>, text == "1" || ascii_lower(text) == "true");
    default: {
      std::vector<std::string> items;
      size_t start = 0;
      while (true) {
        size_t comma = text.find(',', start);
        // Empty items are kept: "a, b,,c" gives "a", "b", "" and "c", and an empty text gives a
        // list of one empty item. For the last item comma is npos, and substr clamps the oversized
        // length to the end of the text.
        items.emplace_back(trim(std::string_view(text).substr(start, comma - start)));
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
      return ConfigValue(std::in_place_index<3>, std::move(items));
    }
  }
}

// Whole finite numbers become JSON integers, so that environment values reach integer settings
// (CQF_KEY_BITS=64 sets the key width) as a document's integers do.
json to_json(const ConfigValue& value) {
  switch (value.index()) {
    case 0: return std::get<0>(value);
    case 1: {
      double d = std::get<1>(value);
      // JSON has no infinity or NaN, so these become null.
      if (!std::isfinite(d)) return nullptr;
      if (d == std::trunc(d)) {
        // The limits are 2^64 and, below, -2^63; a cast from outside them would be undefined. The
        // upper one is excluded because 2^64 itself does not fit, the lower one included because
        // -2^63 does. So 64.0 becomes the integer 64, while 0.5 and 1e20 stay floating-point.
        if (d >= 0 && d < 18446744073709551616.0) return static_cast<uint64_t>(d);
        if (d < 0 && d >= -9223372036854775808.0) return static_cast<int64_t>(d);
      }
      return d;
    }
    case 2: return std::get<2>(value);
    default: return std::get<3>(value);
  }
}

}  // namespace

// Calls itself for the elements of arrays and objects; [1, null] gives "Array [Number(1), Null]".
std::string json_debug_form(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "Null";
    case json::value_t::boolean: return v.get<bool>() ? "Bool(true)" : "Bool(false)";
    case json::value_t::number_integer: return fmt::format("Number({})", v.get<int64_t>());
    case json::value_t::number_unsigned: return fmt::format("Number({})", v.get<uint64_t>());
    case json::value_t::number_float: return "Number(" + vz::debug_form(v.get<double>()) + ")";
    case json::value_t::string: return "String(" + vz::quoted(v.get_ref<const std::string&>()) + ")";
    case json::value_t::binary: {
      // An integer literal too large for 64 bits, held by its digits (the JSON path redaction).
      const auto& digits = v.get_binary();
      return "Number(" + std::string(digits.begin(), digits.end()) + ")";
    }
    case json::value_t::array: {
      std::string out = "Array [";
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ", ";
        first = false;
        out += json_debug_form(e);
      }
      return out + "]";
    }
    case json::value_t::object: {
      std::string out = "Object {";
      bool first = true;
      for (const auto& [k, e] : v.items()) {
        if (!first) out += ", ";
        first = false;
        out += vz::quoted(k) + ": " + json_debug_form(e);
      }
      return out + "}";
    }
    default: return "Null";
  }
}

// Example: {"a":{"b":1,"c":[2]},"d":3} becomes a.b = 1, a.c = [2] and d = 3. Arrays are kept whole
// as values, and an empty object leaves no entry.
tl::expected<FlatMap, CoreError> flatten_json_object(const json& value) {
  if (!value.is_object()) return tl::unexpected(config_error("Expected a JSON object"));
  FlatMap flat;
  // Depth-first in member order, without recursion, so that deep documents cannot exhaust the
  // stack. One prefix text is shared by all levels; each level remembers where its prefix ends.
  struct Frame {
    json::const_iterator it, end;
    size_t prefix_length;
  };
  std::string prefix;
  std::vector<Frame> stack;
  stack.push_back({value.cbegin(), value.cend(), 0});
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.it == top.end) {
      stack.pop_back();
      continue;
    }
    // Cuts off the key left by the previous sibling or its children: after "a.b" the prefix
    // shrinks to "a" before ".c" is added. Top-level keys start from an empty prefix and get no
    // dot.
    prefix.resize(top.prefix_length);
    if (!prefix.empty()) prefix += '.';
    prefix += top.it.key();
    const json& member = top.it.value();
    // The step to the next member must come before the push below, which may move the frames.
    // member stays valid, as it refers to the document and not to the stack.
    ++top.it;
    if (member.is_object()) {
      stack.push_back({member.cbegin(), member.cend(), prefix.size()});  // invalidates `top`
    } else {
      // Two paths can spell the same key, such as a member named "a.b" and a member "b" inside
      // "a"; the one visited last wins.
      flat.insert_or_assign(prefix, member);
    }
  }
  return flat;
}

tl::expected<ProcessorConfig, CoreError> load_config(const ConfigRegistry& registry, const json& document) {
  return load_config(registry.parameters, document);
}

// Works in layers, each overwriting the one before: defaults, document, environment, then
// deployment settings. The checks come last so that they see the final values whatever their
// source. The first error ends the load with no configuration, and the global state is not
// touched, so storing the result is up to the caller.
tl::expected<ProcessorConfig, CoreError> load_config(const std::vector<ConfigParameter>& parameters,
                                                     const json& document) {
  ProcessorConfig config = assemble_default_config();

  auto flattened = flatten_json_object(document);
  if (!flattened) return tl::unexpected(flattened.error());
  const FlatMap& flat = *flattened;

  // Document layer, by legacy key.
  for (const ConfigParameter& p : parameters) {
    std::string lookup;
    if (auto resolved = resolve_legacy_key(p.legacy_key, flat)) {
      lookup = std::move(*resolved);
    } else {
      VZ_WARN(kTarget, "json_config template resolution failed for '{}': {} (target '{}')", p.legacy_key,
              resolved.error(), p.canonical_key);
      // When a template cannot be resolved, the key is looked up as written, braces included, so
      // the row normally keeps its default and the load goes on.
      lookup = std::string(p.legacy_key);
    }
    auto it = flat.find(lookup);
    if (it != flat.end()) {
      // Applied before the emptiness test, so an empty value still reaches the setting; empty_ok
      // only decides whether a warning follows.
      if (auto applied = apply_config_values(config, p.canonical_key, it->second); !applied) {
        return tl::unexpected(applied.error());
      }
      if (!p.empty_ok && is_empty_value(it->second)) {
        VZ_WARN(kTarget, "Configuration '{}' (resolved from '{}', target '{}') is empty/null but 'empty_ok' is false",
                lookup, p.legacy_key, p.canonical_key);
      }
    } else if (!p.empty_ok) {
      VZ_DEBUG(kTarget, "Configuration key '{}' (resolved from '{}') not found in JSON for target '{}'", lookup,
               p.legacy_key, p.canonical_key);
    }
  }

  // Entries no row asks for by its legacy key are kept as they are.
  std::unordered_set<std::string_view> legacy_keys;
  // The set holds the keys as written, before templates are resolved, so an entry reached through
  // a template is also kept in unclaimed_config. The views point into the rows, which outlive the
  // set.
  for (const ConfigParameter& p : parameters) legacy_keys.insert(p.legacy_key);
  for (const auto& [key, value] : flat) {
    if (!legacy_keys.contains(key)) config.unclaimed_config.insert_or_assign(key, value);
  }

  // Environment layer.
  for (const ConfigParameter& p : parameters) {
    if (!p.env_var) continue;
    const std::string var(*p.env_var);
    auto raw = env_text(var.c_str());
    if (!raw) continue;
    const bool secret = is_secret(p);
    const ConfigValue masked(std::in_place_index<0>, "****");
    // Credential rows show "****"; a URL shows its user's password masked, the database host all
    // its user information.
    const auto shown_text = [&](std::string_view text) {
      // Chosen by the row's canonical key, because a database host can carry user information that
      // the general URL masking would leave partly visible.
      return p.canonical_key == "obo.postgres_host" ? mask_database_host(text) : mask_url(text);
    };
    auto shown = [&](const ConfigValue& v) {
      if (secret) return masked;
      if (v.index() == 0) return ConfigValue(std::in_place_index<0>, shown_text(std::get<0>(v)));
      return v;
    };
    // Logged before parsing, so a value that then fails to parse has already been shown in its
    // masked form.
    VZ_DEBUG(kTarget, "Env override: {} = '{}' (target: '{}', default: {})", var, secret ? "****" : shown_text(*raw),
             p.canonical_key, debug_form(shown(p.default_value)));
    // The row's default value decides the type: a numeric default makes the text "64" a number, a
    // text default keeps it as text.
    auto parsed = parse_env_value(p.default_value, *raw);
    if (!parsed) {
      // The message names the variable but not its content, since the texts of parse_number never
      // quote the input.
      return tl::unexpected(
          config_error("Failed to parse number from environment variable '" + var + "': " + parsed.error()));
    }
    VZ_DEBUG(kTarget, "Env override parsed: {} -> {}", var, debug_form(shown(*parsed)));
    // Environment values take the same path into the settings as document values, which is why
    // they are turned into JSON first.
    if (auto applied = apply_config_values(config, p.canonical_key, to_json(*parsed)); !applied) {
      return tl::unexpected(applied.error());
    }
  }

  // Deployment settings.
  const bool has_config_file = env_text("VYR_CONFIG_FILE").has_value();
  const bool has_deployment_id = env_text("VYR_DEPLOYMENT_ID").has_value();
  const bool has_api_key = env_text("VYR_API_KEY").has_value();
  const auto quorl_host = env_text("VYR_QUORL_HOST");
  // This branch needs the host, the API key and the base URL all absent, and both the config file
  // and the deployment id present. A base URL already set by the document or a table row is kept
  // in either branch.
  if (!quorl_host && !has_api_key && has_config_file && has_deployment_id && !config.api.base_url) {
    if (auto id = env_text("VYR_DEPLOYMENT_ID")) config.api.deployment_id = std::move(*id);
    if (auto file = env_text("VYR_CONFIG_FILE")) config.api.endpoints.config = std::move(*file);
    config.api.base_url.reset();
  } else if (!config.api.base_url && quorl_host && !quorl_host->empty()) {
    config.api.base_url = *quorl_host;
  }

  // Validation of the CQF settings, key width first.
  const uint64_t key_bits = config.cqf.key_bits.value_or(32);
  if (key_bits != 32 && key_bits != 64) {
    return tl::unexpected(config_error(fmt::format(
        "CQF configuration validation failed: CQF key_bits must be exactly 32 or 64, got {}", key_bits)));
  }
  // 11 passes and 10 fails; there is no upper limit at this point.
  const uint32_t log2_slots = config.cqf.log2_slots.value_or(12);
  if (log2_slots < 11) {
    return tl::unexpected(config_error(
        fmt::format("CQF configuration validation failed: CQF log2_slots must be at least 11, got {}", log2_slots)));
  }

  // The host has no default, so it can still be missing after all layers. That is only a warning,
  // and the configuration is returned all the same.
  if (config.obo.enable_obo.value_or(false) && !config.obo.postgres_host) {
    VZ_WARN(kTarget, "OBO is enabled but postgres_host is missing in configuration. OBO functionality will be disabled.");
  }
  return config;
}

}  // namespace vz::config
