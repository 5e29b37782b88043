/*
 * Converts a redaction strategy between its setting text and its log form. Parsing trims the text,
 * compares the two fixed names without regard to ASCII case, and gives the inside of by_keys[...]
 * to a one-pass scanner that collects keys and groups in input order. Failures come back as
 * messages in the expected result, while empty entries are dropped without one.
 */
#include "config/redaction_strategy.h"

#include "common/debug_form.h"
#include "common/text.h"

namespace vz::config {

std::string debug_form(const RedactionStrategy& strategy) {
  switch (strategy.kind) {
    case RedactionStrategy::Kind::ByNmers: return "ByNmers";
    case RedactionStrategy::Kind::ByValues: return "ByValues";
    case RedactionStrategy::Kind::ByKeys: break;
  }
  std::string out = "ByKeys([";
  for (size_t i = 0; i < strategy.groups.size(); ++i) {
    if (i) out += ", ";
    out += "KeyGroup { keys: " + vz::debug_form(strategy.groups[i].keys) + " }";
  }
  return out + "])";
}

namespace {

// For "(a,b),c" the ')' closes {a,b}, the comma after it finds nothing pending and adds nothing,
// and the code after the loop adds {c}, since no delimiter follows the last key.
tl::expected<std::vector<KeyGroup>, std::string> parse_key_list(std::string_view list) {
  std::vector<KeyGroup> groups;
  std::vector<std::string> tuple_keys;
  std::string pending;
  bool in_tuple = false;
  // Bytes are enough here: the delimiters are ASCII and never occur inside a multi-byte character.
  for (char c : list) {
    if (c == '(') {
      if (in_tuple) return tl::unexpected(std::string("Nested tuples not supported in by_keys"));
      pending.clear();
      in_tuple = true;
    } else if (c == ')') {
      if (!in_tuple) return tl::unexpected(std::string("Unexpected ')' in by_keys"));
      std::string key(trim(pending));
      if (!key.empty()) tuple_keys.push_back(std::move(key));
      if (!tuple_keys.empty()) groups.push_back(KeyGroup{std::move(tuple_keys)});
      // The vector was moved from if it held keys, so clear() gives it a known empty state for the
      // next group.
      tuple_keys.clear();
      pending.clear();
      in_tuple = false;
    } else if (c == ',') {
      std::string key(trim(pending));
      if (!key.empty()) {
        if (in_tuple) {
          tuple_keys.push_back(std::move(key));
        } else {
          groups.push_back(KeyGroup{{std::move(key)}});
        }
      }
      pending.clear();
    } else {
      pending += c;
    }
  }
  if (in_tuple) return tl::unexpected(std::string("Unclosed '(' in by_keys"));
  std::string key(trim(pending));
  if (!key.empty()) groups.push_back(KeyGroup{{std::move(key)}});
  return groups;
}

}  // namespace

tl::expected<RedactionStrategy, std::string> parse_redaction_strategy(std::string_view text) {
  std::string_view s = trim(text);
  if (ascii_iequals(s, "by_nmers")) return RedactionStrategy::by_nmers();
  if (ascii_iequals(s, "by_values")) return RedactionStrategy::by_values();
  constexpr std::string_view prefix = "by_keys[";
  // Unlike the two names above, the prefix must match in case. "by_keys[]" is accepted and gives
  // ByKeys without groups.
  if (s.size() >= prefix.size() + 1 && s.starts_with(prefix) && s.ends_with(']')) {
    auto groups = parse_key_list(s.substr(prefix.size(), s.size() - prefix.size() - 1));
    if (!groups) return tl::unexpected(groups.error());
    return RedactionStrategy::by_keys(std::move(*groups));
  }
  return tl::unexpected("Invalid redaction strategy: " + std::string(s));
}

}  // namespace vz::config
