/*
 * Builds the explanation by appending to one string: an opening sentence, the optional OBO
 * sentence, then the edges in the order given.
 */
#include "obo/explain.h"

#include <fmt/format.h>

namespace vz::obo {

std::string explanation_text(std::uint64_t nmer_hash, const std::optional<std::string>& json_path, bool obo_triggered,
                             const std::vector<EdgeExplanation>& edges) {
  std::string out = json_path ? fmt::format("Content at JSON path '{}' was redacted. ", *json_path)
                              : std::string("Content was redacted. ");
  if (obo_triggered) out += "This was triggered by OBO (On-Behalf-Of) policy enforcement. ";
  bool any = false;
  for (const EdgeExplanation& e : edges) {
    // Skipped before `any` is set, so such an edge adds no separator, and a list holding nothing
    // else ends in the "did not match" sentence.
    if (e.auth == EdgeExplanation::Auth::NotDict) continue;
    if (any) out += ". ";
    any = true;
    if (e.auth == EdgeExplanation::Auth::None) {
      out += fmt::format("Content matches edge {} (no auth data)", e.edge);
      continue;
    }
    out += fmt::format("Content matches edge {} (decision: {})", e.edge, e.decision.value_or("unknown"));
    if (e.source) out += fmt::format(", source: {}", *e.source);
    if (e.owner) out += fmt::format(", owner: {}", *e.owner);
    if (e.reason) out += fmt::format(". Reason: {}", *e.reason);
    if (e.rule_id) out += fmt::format(" (policy: {})", *e.rule_id);
  }
  // Pieces carry no final period of their own; one is added here for the last, as in "Content
  // matches edge e1 (no auth data)."
  if (any) out += ".";
  else out += fmt::format("Nmer hash {} did not match any known edges.", nmer_hash);
  return out;
}

}  // namespace vz::obo
