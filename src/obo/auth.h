// Which n-mers a user may not see: the service's graph says which edges each n-mer belongs to
// and which users each edge admits. Closed for what the graph knows (a mapped n-mer is redacted
// unless one of its edges admits the user), open for what it does not (an unknown n-mer stays).
#pragma once

#include <tl/expected.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dava/results.h"

namespace vz::obo {

using OboInfo = dava::OboOutcome;  // user_name, api_id, redact_nmers

// The identity of a call: a non-empty obo_user / obo_api wins over api_user / api_id.
OboInfo make_obo_info(std::string_view api_user, std::string_view api_id,
                      std::optional<std::string_view> obo_user = std::nullopt,
                      std::optional<std::string_view> obo_api = std::nullopt);

// The warning of a run (or of one decision asked for directly) that the database could not name
// the identity of: it was decided for no user.
void warn_identity_unknown();

// "{alice, bob}" -> ["alice", "bob"]: outer braces dropped, split at commas, names trimmed,
// empty ones dropped.
std::vector<std::string> parse_allow_list(std::string_view text);

// Whether the allow list (absent: no restriction) admits the user; logs the decision.
bool is_user_authorized(const std::optional<std::vector<std::string>>& allow, std::string_view user);

// N-mers a decision could not decide, and why ("Failed to lookup nmer data: {}").
struct Undecided {
  std::size_t count = 0;
  std::string reason;
};

// A copy of `info` whose redact_nmers lists every n-mer of `nmers` the graph maps that no edge
// admits info.user_name to (an edge without data admits nobody). No n-mers, or an unconfigured
// service API: the copy unchanged, `*no_service` telling the second apart. A lookup that could
// not answer some of the n-mers (a failed query, or a reply without a usable answer for them):
// "Failed to lookup nmer data: {}"; but with `undecided`, the n-mers it did answer (from the
// caches, or usably in the reply) are decided all the same, and `*undecided` says how many were
// not and why.
tl::expected<OboInfo, std::string> get_nmer_edge_and_auth(const std::vector<std::uint64_t>& nmers,
                                                          const OboInfo& info, bool* no_service = nullptr,
                                                          Undecided* undecided = nullptr);

}  // namespace vz::obo
