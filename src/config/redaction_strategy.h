// How redaction removes content: by n-mers, by whole values, or by keys (optionally grouped so
// that the keys of one group are redacted together). Read from `global.redaction_strategy`.
#pragma once

#include <tl/expected.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace vz::config {

struct KeyGroup {
  std::vector<std::string> keys;
  bool operator==(const KeyGroup&) const = default;
};

struct RedactionStrategy {
  enum class Kind { ByNmers, ByValues, ByKeys };
  Kind kind = Kind::ByNmers;
  std::vector<KeyGroup> groups;  // only for ByKeys

  static RedactionStrategy by_nmers() { return {}; }
  static RedactionStrategy by_values() { return {Kind::ByValues, {}}; }
  static RedactionStrategy by_keys(std::vector<KeyGroup> groups) { return {Kind::ByKeys, std::move(groups)}; }
  bool operator==(const RedactionStrategy&) const = default;
};

// Log form: ByNmers, ByValues, ByKeys([KeyGroup { keys: ["a", "b"] }, KeyGroup { keys: ["c"] }]).
std::string debug_form(const RedactionStrategy& strategy);

// Parses "by_nmers", "by_values" (both trimmed, ASCII case ignored) or "by_keys[...]", where the
// list holds keys and parenthesised groups of keys: by_keys[(a,b),c]. Returns the message on failure.
tl::expected<RedactionStrategy, std::string> parse_redaction_strategy(std::string_view text);

}  // namespace vz::config
