// Graph lookups: which edges each n-mer belongs to and what data those edges carry, asked of the
// service's graph query endpoint and kept for 180 s in two process-wide caches.
#pragma once

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "api/error.h"

namespace vz::api {

// n-mer -> its edge ids, in the order the service listed them (never an empty list).
using NmerEdges = std::unordered_map<uint64_t, std::vector<std::string>>;
// edge id -> the edge's data exactly as the service sent it (read for "auth.allow").
using EdgeAuth = std::unordered_map<std::string, nlohmann::json>;
using GraphLookupResult = std::pair<NmerEdges, EdgeAuth>;

// Answers fresh n-mers from the caches and asks the graph query endpoint, in one request, for
// the rest (repeats kept). Empty input: two empty maps, nothing sent. Any failure of the query
// is returned unchanged and leaves the caches as they were. Thread-safe; no lock is held across
// the request.
tl::expected<GraphLookupResult, ApiError> throm_lookup(const std::vector<uint64_t>& nmers);

// What a lookup could answer, and which of the n-mers it could not.
struct PartialLookup {
  // Fresh cache entries and what the reply answered usably, with the data of the edges they name.
  GraphLookupResult found;
  // N-mers asked of the service that it gave no usable answer for, each once: all of them when
  // the query failed, else those the reply names only without a string edge id.
  std::vector<uint64_t> unanswered;
  std::optional<ApiError> error;  // why they were not answered; set exactly when some were not
};

// throm_lookup for a decision over the n-mers, which must not lose what it knows to what it does
// not: a failed query leaves the n-mers the caches answered in `found`, with the error and the
// n-mers it asked about beside them.
PartialLookup throm_lookup_partial(const std::vector<uint64_t>& nmers);

// POSTs {"qlist": [n-mers]} to the "graph_query" endpoint; the reply parsed as JSON.
tl::expected<nlohmann::json, ApiError> query_data(const std::vector<uint64_t>& nmers);

// Reads the reply to a query for the n-mers `asked`: "edges" (edge id -> data) and "nmer_map"
// (decimal n-mer -> {"edge": [ids]}). A reply that answers nothing usable is an error: not an
// object, no "edges" or one that is not an object, a "nmer_map" missing (unless "edges" is empty:
// nothing known) or not an object, or a non-empty "nmer_map" that answers none of the asked
// n-mers with a string edge id. An asked n-mer that the reply names only without one is left out
// (with `unanswered`, listed there) while the others are answered. A key that names no n-mer
// exactly (decimal digits only, no sign, no blank) may stand for any asked n-mer: beside one, every
// asked n-mer the reply does not answer is listed too (a key such as "+7" is still read as 7).
// `why` says why the listed ones are not answered. Members for n-mers not asked are kept when
// usable and skipped otherwise. Edges named without data stay without an entry.
tl::expected<GraphLookupResult, ApiError> parse_graph_query_response(nlohmann::json reply,
                                                                     const std::vector<uint64_t>& asked,
                                                                     std::vector<uint64_t>* unanswered = nullptr,
                                                                     std::optional<ApiError>* why = nullptr);

// Remove the cache entries older than the cache lifetime.
void expire_nmer_edge_cache();
void expire_edge_auth_cache();

inline constexpr uint64_t kCacheLifetimeNanos = 180ull * 1000 * 1000 * 1000;

namespace graph_testing {
// Replaces the monotonic clock (nanoseconds) of the caches; nullptr restores it.
using Clock = uint64_t (*)();
void set_clock(Clock clock);
// Entries in the two caches, and lookups completed so far.
size_t nmer_cache_size();
size_t edge_cache_size();
uint64_t completed_lookups();
}  // namespace graph_testing

}  // namespace vz::api
