#include "api/graph_lookup.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <mutex>
#include <shared_mutex>
#include <unordered_set>

#include "api/endpoints.h"
#include "api/reply_excerpt.h"
#include "api/request.h"
#include "api/util.h"
#include "common/text.h"
#include "common/debug_form.h"

namespace vz::api {
namespace {

bool debug_on() { return log::enabled(log::Level::Debug, kLogTarget); }

uint64_t monotonic_nanos() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);  // does not count time spent asleep
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

std::atomic<graph_testing::Clock> g_clock{nullptr};

uint64_t now_nanos() {
  graph_testing::Clock clock = g_clock.load(std::memory_order_relaxed);
  return clock != nullptr ? clock() : monotonic_nanos();
}

bool is_fresh(uint64_t inserted, uint64_t now) { return now <= inserted || now - inserted <= kCacheLifetimeNanos; }

template <class Value>
struct Entry {
  Value value;
  uint64_t inserted;
};

template <class Key, class Value>
struct Cache {
  std::shared_mutex mutex;
  std::unordered_map<Key, Entry<Value>> entries;
};

Cache<uint64_t, std::vector<std::string>>& nmer_edge_cache() {
  static Cache<uint64_t, std::vector<std::string>> cache;
  return cache;
}

Cache<std::string, nlohmann::json>& edge_auth_cache() {
  static Cache<std::string, nlohmann::json> cache;
  return cache;
}

std::atomic<uint64_t> g_completed_lookups{0};
// Clock reading of the last sweep; 0 until the first lookup completes.
std::atomic<uint64_t> g_last_sweep{0};

template <class Key, class Value>
void expire(Cache<Key, Value>& cache, const char* name) {
  size_t removed = 0, remaining = 0;
  {
    std::unique_lock lock(cache.mutex);
    for (auto it = cache.entries.begin(); it != cache.entries.end();) {
      if (!is_fresh(it->second.inserted, now_nanos())) {
        it = cache.entries.erase(it);
        ++removed;
      } else {
        ++it;
      }
    }
    remaining = cache.entries.size();
  }
  if (removed > 0) {
    VZ_INFO(kLogTarget, "Cleared {} expired entries from {} cache ({} entries remaining)", removed, name, remaining);
  }
}

// Sweeps on every hundredth completed lookup, and also once the cache lifetime has passed since
// the last sweep, so that a process with few lookups does not keep expired entries for ever.
void count_and_sweep() {
  uint64_t count = g_completed_lookups.fetch_add(1) + 1;
  uint64_t now = now_nanos();
  uint64_t last = g_last_sweep.load();
  if (last == 0 && g_last_sweep.compare_exchange_strong(last, now)) last = now;
  bool overdue = now > last && now - last > kCacheLifetimeNanos;
  if (count % 100 != 0 && !overdue) return;
  g_last_sweep.store(now);
  expire_nmer_edge_cache();
  expire_edge_auth_cache();
}

ApiError invalid_edge_list(uint64_t nmer) {
  return ApiError::other(fmt::format("Invalid edge list for nmer {} in response", nmer));
}

std::string nmer_preview(const std::vector<uint64_t>& nmers, size_t count) {
  std::vector<uint64_t> head(nmers.begin(), nmers.begin() + static_cast<std::ptrdiff_t>(std::min(count, nmers.size())));
  return fmt::format("{}", fmt::join(head, ", "));
}

}  // namespace

tl::expected<nlohmann::json, ApiError> query_data(const std::vector<uint64_t>& nmers) {
  nlohmann::json qlist = nlohmann::json::array();
  qlist.get_ref<nlohmann::json::array_t&>().reserve(nmers.size());
  for (uint64_t n : nmers) qlist.push_back(n);
  nlohmann::json body = {{"qlist", std::move(qlist)}};
  if (debug_on()) {
    VZ_DEBUG(kLogTarget, "query_data qlist ({} values): [{}{}]", nmers.size(), nmer_preview(nmers, 20),
             nmers.size() > 20 ? ", ..." : "");
  }
  auto url = get_endpoint_url("graph_query");
  if (!url) return tl::unexpected(url.error());
  // A query reads: sent again on a fresh connection when a reused one closes before any reply,
  // so that a connection the service let go of never leaves content undecided.
  return post_json(*url, body, Repeat::Allowed);
}

tl::expected<GraphLookupResult, ApiError> parse_graph_query_response(nlohmann::json reply,
                                                                     const std::vector<uint64_t>& asked,
                                                                     std::vector<uint64_t>* unanswered,
                                                                     std::optional<ApiError>* why) {
  GraphLookupResult result;
  auto& [nmer_to_edges, edge_to_auth] = result;
  auto edges_it = reply.is_object() ? reply.find("edges") : reply.end();
  if (!reply.is_object() || edges_it == reply.end()) {
    if (debug_on()) {
      std::optional<std::vector<std::string>> keys;
      if (reply.is_object()) {
        keys.emplace();
        for (const auto& item : reply.items()) keys->push_back(item.key());
      }
      VZ_DEBUG(kLogTarget, "No 'edges' key in API response. Available keys: {}", debug_form(keys));
    }
    return tl::unexpected(ApiError::other(reply.is_object() ? "Missing edges in response"
                                                            : "Invalid response format: not a JSON object"));
  }
  nlohmann::json& edges = *edges_it;
  if (!edges.is_object()) return tl::unexpected(ApiError::other("Invalid edges format in response"));
  VZ_DEBUG(kLogTarget, "Found {} edges in response", edges.size());
  auto map_it = reply.find("nmer_map");
  if (edges.empty()) {
    VZ_DEBUG(kLogTarget, "No edges found in response");
    // Nothing known of any n-mer. With a map, its n-mers name edges without data: they are
    // read, and admit nobody.
    if (map_it == reply.end()) return result;
  }
  if (map_it == reply.end()) return tl::unexpected(ApiError::other("Missing nmer_map in response"));
  if (!map_it->is_object()) return tl::unexpected(ApiError::other("Invalid nmer_map format in response"));
  VZ_DEBUG(kLogTarget, "Found nmer_map in response");
  const std::unordered_set<uint64_t> queried(asked.begin(), asked.end());
  size_t named = 0;                // members that answer a queried n-mer
  std::vector<uint64_t> unusable;  // queried n-mers named without a string edge id
  // A key that writes no n-mer exactly (decimal digits only, leading zeros allowed; no sign, no
  // blank; within 64 bits): the n-mer it stands for cannot be told.
  std::optional<std::string> malformed;
  for (auto& [key, value] : map_it->items()) {
    std::optional<uint64_t> nmer = parse_u64_decimal(key);
    if (!malformed && (!nmer || key.front() == '+')) malformed = key;
    std::vector<std::string> ids;
    if (value.is_object()) {
      auto edge = value.find("edge");
      if (edge != value.end() && edge->is_array()) {
        for (const auto& id : *edge) {
          if (id.is_string()) ids.push_back(id.get<std::string>());
        }
      }
    }
    const bool answers = nmer && queried.count(*nmer) != 0;
    // An answer for a queried n-mer that names no edge cannot be told from a broken reply: the
    // n-mer is known, but not what it belongs to. It is not answered; the others are.
    if (answers && ids.empty()) {
      VZ_DEBUG(kLogTarget, "Invalid edge list for nmer {} in response", *nmer);
      unusable.push_back(*nmer);
      continue;
    }
    if (ids.empty()) continue;
    if (!nmer) {
      VZ_DEBUG(kLogTarget, "Failed to parse nmer as u64: {}", escape_controls(key));
      continue;
    }
    named += answers;
    if (debug_on()) VZ_DEBUG(kLogTarget, "Nmer {} maps to edges: {}", *nmer, quoted_list(ids));
    nmer_to_edges[*nmer] = std::move(ids);
  }
  // One that another member (as "+7" beside "7") answers usably is answered.
  std::erase_if(unusable, [&](uint64_t n) { return nmer_to_edges.count(n) != 0; });
  std::sort(unusable.begin(), unusable.end());
  unusable.erase(std::unique(unusable.begin(), unusable.end()), unusable.end());
  if (named == 0 && !unusable.empty()) return tl::unexpected(invalid_edge_list(unusable.front()));
  if (named == 0 && !map_it->empty()) {
    return tl::unexpected(ApiError::other("nmer_map names none of the queried nmers"));
  }
  if (why != nullptr && !unusable.empty()) *why = invalid_edge_list(unusable.front());
  // Beside a key that names no n-mer exactly, a queried n-mer the reply does not answer may be the
  // one that key was written for: it is not answered either, rather than taken as unknown.
  if (malformed) {
    const size_t before = unusable.size();
    for (uint64_t n : queried) {
      const auto named_unusably = unusable.begin() + static_cast<std::ptrdiff_t>(before);
      if (nmer_to_edges.count(n) == 0 && !std::binary_search(unusable.begin(), named_unusably, n)) {
        unusable.push_back(n);
      }
    }
    if (unusable.size() > before) {
      const std::string key = vz::quoted(reply_text_excerpt(*malformed, 64));
      VZ_DEBUG(kLogTarget, "Failed to read nmer_map key {}: {} queried nmers it may stand for are not answered", key,
               unusable.size() - before);
      std::sort(unusable.begin(), unusable.end());
      if (why != nullptr && before == 0) *why = ApiError::other(fmt::format("Invalid nmer key {} in response", key));
    }
  }
  if (unanswered != nullptr) *unanswered = std::move(unusable);
  for (auto& [id, data] : edges.items()) {
    VZ_DEBUG(kLogTarget, "Processing edge ID: {}", escape_controls(id));
    if (debug_on()) {
      VZ_DEBUG(kLogTarget, "Stored complete edge data for {}: {}", escape_controls(id),
               reply_text_excerpt(data.dump()));
    }
    edge_to_auth[id] = std::move(data);
  }
  return result;
}

namespace {

// The lookup behind throm_lookup and throm_lookup_partial; `failed`: the query failed, and `found`
// holds only what the caches answered.
struct Lookup {
  PartialLookup part;
  bool failed = false;
};

Lookup lookup(const std::vector<uint64_t>& nmers) {
  Lookup out;
  auto& [nmer_to_edges, edge_to_auth] = out.part.found;
  if (nmers.empty()) {
    VZ_DEBUG(kLogTarget, "No nmers to query");
    return out;
  }
  VZ_DEBUG(kLogTarget, "Processing {} nmers with caching", nmers.size());
  if (debug_on()) VZ_DEBUG(kLogTarget, "First few nmers: [{}]", nmer_preview(nmers, 5));

  std::vector<uint64_t> to_ask;
  auto& ncache = nmer_edge_cache();
  auto& ecache = edge_auth_cache();
  {
    DeferredLog deferred;  // flushed after the lock is released
    std::shared_lock lock(ncache.mutex);
    uint64_t now = now_nanos();
    for (uint64_t n : nmers) {
      auto it = ncache.entries.find(n);
      if (it == ncache.entries.end()) {
        to_ask.push_back(n);
      } else if (is_fresh(it->second.inserted, now)) {
        nmer_to_edges[n] = it->second.value;
        if (debug_on()) deferred.add(log::Level::Debug, "Using cached edges for nmer {}: {}", n, quoted_list(it->second.value));
      } else {
        to_ask.push_back(n);
        deferred.add(log::Level::Debug, "Cache entry expired for nmer {}", n);
      }
    }
  }
  VZ_DEBUG(kLogTarget, "Found {} nmers in cache, querying {} new nmers", nmer_to_edges.size(), to_ask.size());

  if (!to_ask.empty()) {
    VZ_DEBUG(kLogTarget, "Querying Quorl API for {} uncached nmers", to_ask.size());
    auto parsed = query_data(to_ask).and_then([&](nlohmann::json&& reply) {
      if (debug_on()) VZ_DEBUG(kLogTarget, "Full API response: {}", reply_text_excerpt(reply.dump()));
      return parse_graph_query_response(std::move(reply), to_ask, &out.part.unanswered, &out.part.error);
    });
    if (!parsed) {
      // Nothing of the reply is kept: every n-mer asked is unanswered.
      out.failed = true;
      out.part.error = std::move(parsed.error());
      std::sort(to_ask.begin(), to_ask.end());
      to_ask.erase(std::unique(to_ask.begin(), to_ask.end()), to_ask.end());
      out.part.unanswered = std::move(to_ask);
    } else {
      auto& [new_edges, new_auth] = *parsed;
      VZ_DEBUG(kLogTarget, "Processed {} new nmer-to-edges mappings from API", new_edges.size());
      {
        std::unique_lock nlock(ncache.mutex);
        std::unique_lock elock(ecache.mutex);
        for (const auto& [n, ids] : new_edges) {
          ncache.entries.insert_or_assign(n, Entry<std::vector<std::string>>{ids, now_nanos()});
        }
        for (const auto& [id, data] : new_auth) {
          ecache.entries.insert_or_assign(id, Entry<nlohmann::json>{data, now_nanos()});
        }
      }
      VZ_DEBUG(kLogTarget, "Updated cache with {} nmer mappings and {} auth entries", new_edges.size(),
               new_auth.size());
      for (auto& [n, ids] : new_edges) nmer_to_edges.insert_or_assign(n, std::move(ids));
      edge_to_auth = std::move(new_auth);
    }
  }

  {
    std::unordered_set<std::string_view> named;
    for (const auto& [n, ids] : nmer_to_edges) named.insert(ids.begin(), ids.end());
    std::shared_lock lock(ecache.mutex);
    uint64_t now = now_nanos();
    for (std::string_view id : named) {
      auto it = ecache.entries.find(std::string(id));
      if (it != ecache.entries.end() && is_fresh(it->second.inserted, now)) {
        edge_to_auth.insert_or_assign(it->first, it->second.value);
      }
    }
  }
  if (out.failed) return out;

  count_and_sweep();
  VZ_DEBUG(kLogTarget, "Returning {} nmer mappings and {} edge auth mappings", nmer_to_edges.size(),
           edge_to_auth.size());
  return out;
}

}  // namespace

tl::expected<GraphLookupResult, ApiError> throm_lookup(const std::vector<uint64_t>& nmers) {
  Lookup found = lookup(nmers);
  if (found.failed) return tl::unexpected(std::move(*found.part.error));
  return std::move(found.part.found);
}

PartialLookup throm_lookup_partial(const std::vector<uint64_t>& nmers) { return std::move(lookup(nmers).part); }

void expire_nmer_edge_cache() { expire(nmer_edge_cache(), "nmer edge"); }
void expire_edge_auth_cache() { expire(edge_auth_cache(), "edge auth"); }

namespace graph_testing {
void set_clock(Clock clock) { g_clock.store(clock); }
size_t nmer_cache_size() {
  std::shared_lock lock(nmer_edge_cache().mutex);
  return nmer_edge_cache().entries.size();
}
size_t edge_cache_size() {
  std::shared_lock lock(edge_auth_cache().mutex);
  return edge_auth_cache().entries.size();
}
uint64_t completed_lookups() { return g_completed_lookups.load(); }
}  // namespace graph_testing

}  // namespace vz::api
