/*
 * Works out which of a call's n-mers must be redacted for one identity. make_obo_info settles the
 * user name; get_nmer_edge_and_auth then fetches the edges of the n-mers and the data of those
 * edges, has parse_allow_list turn each rule text into names, and puts them to is_user_authorized
 * edge by edge. A mapped n-mer starts out on the redaction list and leaves it at the first edge
 * that admits the user. Nothing is remembered here between calls, and without an initialized API
 * state no lookup is made.
 */
#include "obo/auth.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <unordered_set>

#include "api/graph_lookup.h"
#include "api/state.h"
#include "common/debug_form.h"
#include "common/log.h"

namespace vz::obo {
namespace {

constexpr std::string_view kTarget = "voroved::obo_processor";

// Tests the character starting at byte `i`, which must be inside `s`, and sets `len` to its byte
// length when it is white space. `at` gives 0 past the end, so a sequence cut short by the end of
// the text matches nothing.
bool is_unicode_space(std::string_view s, std::size_t i, std::size_t& len) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  len = 1;
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return true;
  // The few white-space characters beyond ASCII: U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028,
  // U+2029, U+202F, U+205F, U+3000.
  auto at = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0; };
  if (c == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) return len = 2, true;
  if (c == 0xE1 && at(1) == 0x9A && at(2) == 0x80) return len = 3, true;
  if (c == 0xE2 && at(1) == 0x80 && ((at(2) >= 0x80 && at(2) <= 0x8A) || at(2) == 0xA8 || at(2) == 0xA9 || at(2) == 0xAF))
    return len = 3, true;
  if (c == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) return len = 3, true;
  if (c == 0xE3 && at(1) == 0x80 && at(2) == 0x80) return len = 3, true;
  return false;
}

// Returns a view into the caller's text, so that text must outlive the result.
std::string_view trim(std::string_view s) {
  std::size_t len = 0;
  while (!s.empty() && is_unicode_space(s, 0, len)) s.remove_prefix(len);
  // From the end: step back over one character at a time.
  for (;;) {
    if (s.empty()) break;
    // The last character may take several bytes: for U+3000 (E3 80 80) `start` steps back over two
    // continuation bytes to the E3.
    std::size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    // The character must also reach exactly to the end. With a space followed by a stray 0x80,
    // `start` lands on the space but `len` is 1, so trimming stops instead of cutting the wrong
    // byte.
    if (!is_unicode_space(s, start, len) || start + len != s.size()) break;
    s.remove_suffix(len);
  }
  return s;
}

std::string names_form(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += vz::quoted(names[i]);
  }
  return out + "]";
}

// Keeps an absent list ("None") apart from a present one in the log, although is_user_authorized
// admits the user for both an absent and an empty list.
std::string allow_form(const std::optional<std::vector<std::string>>& allow) {
  return allow ? "Some(" + names_form(*allow) + ")" : std::string("None");
}

std::string nmers_form(const std::vector<std::uint64_t>& v) { return fmt::format("[{}]", fmt::join(v, ", ")); }

}  // namespace

// User and API are chosen independently, and an override that is present but empty counts as
// absent: obo_user "bob" with obo_api "" gives bob together with api_id.
OboInfo make_obo_info(std::string_view api_user, std::string_view api_id, std::optional<std::string_view> obo_user,
                      std::optional<std::string_view> obo_api) {
  OboInfo info;
  info.user_name = std::string(obo_user && !obo_user->empty() ? *obo_user : api_user);
  info.api_id = std::string(obo_api && !obo_api->empty() ? *obo_api : api_id);
  return info;
}

void warn_identity_unknown() {
  VZ_WARN(kTarget, "OBO identity unknown (database unavailable): decided for no user");
}

std::vector<std::string> parse_allow_list(std::string_view text) {
  text = trim(text);
  std::vector<std::string> out;
  if (text.empty() || text == "{}") return out;
  while (!text.empty() && text.front() == '{') text.remove_prefix(1);
  while (!text.empty() && text.back() == '}') text.remove_suffix(1);
  // For "alice, bob" the first comma is at 5, so "alice" is taken and 6 bytes are dropped; " bob"
  // has no comma, is trimmed and ends the loop. After a trailing comma one more pass sees an empty
  // piece, which is not added.
  for (;;) {
    const std::size_t comma = text.find(',');
    std::string_view piece = trim(text.substr(0, comma));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

// Names are compared exactly, case included. The order of the checks affects only which reason is
// logged, since each of the first three admits on its own. An empty user name can't match a list
// from parse_allow_list, which holds no empty names, but is still admitted by "all" or by a
// missing or empty list.
bool is_user_authorized(const std::optional<std::vector<std::string>>& allow, std::string_view user) {
  if (!allow) {
    VZ_INFO(kTarget, "User '{}' AUTHORIZED: no restrictions (allow list is None)", user);
    return true;
  }
  if (allow->empty()) {
    VZ_INFO(kTarget, "User '{}' AUTHORIZED: empty allow list (permits all)", user);
    return true;
  }
  for (const auto& name : *allow) {
    if (name == "all") {
      VZ_INFO(kTarget, "User '{}' AUTHORIZED: allow list contains 'all'", user);
      return true;
    }
  }
  for (const auto& name : *allow) {
    if (name == user) {
      VZ_INFO(kTarget, "User '{}' AUTHORIZED: user found in allow list", user);
      return true;
    }
  }
  VZ_WARN(kTarget, "User '{}' DENIED: not found in allow list {}", user, names_form(*allow));
  return false;
}

tl::expected<OboInfo, std::string> get_nmer_edge_and_auth(const std::vector<std::uint64_t>& nmers,
                                                          const OboInfo& info, bool* no_service,
                                                          Undecided* undecided) {
  // Reset before any return, so a true left from the caller's earlier call can't be mistaken for
  // this one's. `*undecided`, by contrast, is written only when the lookup reports an error.
  if (no_service != nullptr) *no_service = false;
  if (nmers.empty()) {
    VZ_INFO(kTarget, "No nmers to query");
    return info;
  }
  // On the return just below, the copy still carries the redact_nmers that came in with `info`; a
  // completed decision replaces them.
  OboInfo out = info;
  if (!api::api_state()) {
    VZ_DEBUG(kTarget, "get_nmer_edge_and_auth: API not initialized, skipping throm_lookup for {} nmers", nmers.size());
    if (no_service != nullptr) *no_service = true;
    return out;
  }
  api::PartialLookup found = api::throm_lookup_partial(nmers);
  if (found.error) {
    std::string reason = "Failed to lookup nmer data: " + found.error->display();
    // Without `undecided` a partial failure fails the whole call, answered n-mers included. With
    // it, the count and reason are handed out and the decision goes on with what was found.
    if (undecided == nullptr) return tl::unexpected(std::move(reason));
    *undecided = Undecided{found.unanswered.size(), std::move(reason)};
  }
  const auto& [nmer_to_edges, edge_to_auth] = found.found;
  VZ_DEBUG(kTarget, "get_nmer_edge_and_auth: Processed {} nmer-to-edges mappings and {} edge-to-auth mappings",
           nmer_to_edges.size(), edge_to_auth.size());
  const bool debug = log::enabled(log::Level::Debug, kTarget);
  if (debug) {
    for (const auto& [n, edges] : nmer_to_edges) {
      VZ_DEBUG(kTarget, "Nmer {} -> {} edges: {}", n, edges.size(), names_form(edges));
    }
    VZ_DEBUG(kTarget, "Edge-to-auth details: {} entries", edge_to_auth.size());
    for (const auto& [edge, data] : edge_to_auth) {
      VZ_DEBUG(kTarget, "Edge '{}' -> auth data: {}", escape_controls(edge), data.dump());
    }
  }
  // Only n-mers of this call are decided: the graph may also name others, which are not its to
  // list (nor was any content of theirs given).
  std::unordered_set<std::uint64_t> asked;
  if (nmer_to_edges.size() > 0) asked.insert(nmers.begin(), nmers.end());
  // Begins with every asked n-mer that the graph maps. If 1, 2 and 3 are asked and the graph maps
  // 1, 2 and 9, the set is {1, 2}: 3 is unknown and 9 was not asked for. If an edge of 1 then
  // admits the user, only 2 is left. An n-mer mapped to no edges stays in, as nothing can remove
  // it.
  std::unordered_set<std::uint64_t> redact;
  redact.reserve(nmer_to_edges.size());
  for (const auto& e : nmer_to_edges) {
    if (asked.count(e.first) != 0) redact.insert(e.first);
  }
  for (const auto& [n, edges] : nmer_to_edges) {
    if (redact.count(n) == 0) continue;
    VZ_DEBUG(kTarget, "Checking authorization for nmer {} with {} edges: {}", n, edges.size(), names_form(edges));
    for (const auto& edge : edges) {
      auto it = edge_to_auth.find(edge);
      // An edge with no entry at all can't admit anyone, but a later edge of the same n-mer still
      // may, so the search continues.
      if (it == edge_to_auth.end()) {
        VZ_DEBUG(kTarget, "No auth rules found for edge '{}' - treating as unauthorized", escape_controls(edge));
        VZ_DEBUG(kTarget, "User '{}' not authorized for edge '{}'", info.user_name, escape_controls(edge));
        continue;
      }
      std::optional<std::vector<std::string>> allow;
      const nlohmann::json& data = it->second;
      if (data.is_object()) {
        auto rule = data.find("auth.allow");
        if (rule != data.end() && rule->is_string()) {
          auto names = parse_allow_list(rule->get_ref<const std::string&>());
          // A rule that yields no names leaves `allow` absent, so an empty list never gets as far
          // as is_user_authorized from here.
          if (!names.empty()) allow = std::move(names);
        }
      }
      VZ_DEBUG(kTarget, "Edge '{}' has auth rules: {}", escape_controls(edge), allow_form(allow));
      if (is_user_authorized(allow, info.user_name)) {
        VZ_DEBUG(kTarget, "User '{}' authorized for edge '{}', removing nmer {} from redaction list", info.user_name,
                 escape_controls(edge), n);
        // One admitting edge is enough, so the remaining edges are not examined. The loop runs
        // over nmer_to_edges, not over `redact`, which makes erasing here harmless to the
        // iteration.
        redact.erase(n);
        break;
      }
      VZ_DEBUG(kTarget, "User '{}' not authorized for edge '{}'", info.user_name, escape_controls(edge));
    }
  }
  // The order comes from an unordered set, so callers can't rely on it; n-mers asked for twice
  // appear once.
  out.redact_nmers.assign(redact.begin(), redact.end());
  VZ_DEBUG(kTarget, "Final redaction list contains {} nmers", out.redact_nmers.size());
  if (!out.redact_nmers.empty() && debug) {
    // Copies at most five entries; the min keeps the end iterator within a shorter list.
    std::vector<std::uint64_t> first(out.redact_nmers.begin(),
                                     out.redact_nmers.begin() + std::min<std::size_t>(5, out.redact_nmers.size()));
    VZ_DEBUG(kTarget, "First few nmers to redact: {}", nmers_form(first));
  }
  return out;
}

}  // namespace vz::obo
