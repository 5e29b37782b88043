// The plain-words explanation of why the content of one n-mer was redacted, from the lookup data
// of a run: the edges it matched, each edge's authorisation data, its JSON path and whether the
// OBO decision listed it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vz::obo {

// What one matched edge contributes.
struct EdgeExplanation {
  enum class Auth { None, NotDict, Dict };
  std::string edge;
  Auth auth = Auth::None;  // no entry, an entry that is not a dict, or a dict
  // The dict's text values ("decision", "source.name", "auth.owner", "reason", "rule_id").
  std::optional<std::string> decision, source, owner, reason, rule_id;
};

// "Content at JSON path '{}' was redacted. " (or "Content was redacted. "), the OBO sentence when
// the OBO decision listed the n-mer, then one piece per edge joined by ". " with a final ".", or
// "Nmer hash {} did not match any known edges." when no edge gives one.
std::string explanation_text(std::uint64_t nmer_hash, const std::optional<std::string>& json_path, bool obo_triggered,
                             const std::vector<EdgeExplanation>& edges);

}  // namespace vz::obo
