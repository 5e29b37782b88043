#include "transformer/transformer.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numeric>

#include "transformer/lower_case.h"
#include "transformer/pattern_search.h"

namespace vz::transformer {
namespace {

using nlohmann::json;

constexpr std::string_view kLinkedPrefix = "LNKD";
constexpr std::string_view kCountedPrefix = "LNKD-";

// One occurrence of a fingerprint's chunk text in a (lower-cased) block text.
struct Hit {
  uint32_t start;
  uint32_t fingerprint;  // position in the fingerprint map's order
};
using BlockHits = std::vector<std::vector<Hit>>;

// What a fingerprint brings to its matches, worked out once per call.
struct Fingerprint {
  uint64_t nmer = 0;
  std::string text;                    // the lower-cased chunk text
  const std::string* linked = nullptr;  // the first edge beginning with "LNKD", if any
  const json* metadata = nullptr;       // that edge's data, if the lookup returned any
  std::vector<uint32_t> counted;       // indexes of its "LNKD-" edges, repeats kept
  bool junk = false;                   // its data says "is_junk": true
};

json reduced_form(uint64_t fingerprint_count, uint64_t input_size) {
  json doc = json::object();
  doc["matches_in_blocks"] = json::object();
  doc["edge_counts_per_block"] = json::object();
  doc["jaccard_similarity"] = json::array();
  doc["cosine_similarity"] = json::array();
  doc["overlap_counts"] = json::array();
  doc["duplicate_blocks"] = json::array();
  doc["fingerprint_count"] = fingerprint_count;
  doc["input_size"] = input_size;
  doc["optimized"] = true;
  return doc;
}

// Every occurrence of every fingerprint in every text, each block's hits by start and then in
// fingerprint order. Nothing when the total would pass the match limit.
std::optional<BlockHits> find_block_matches(const std::vector<std::string>& texts, const PatternSearch& search) {
  BlockHits hits(texts.size());
  uint64_t total = 0;
  for (size_t b = 0; b < texts.size(); ++b) {
    std::vector<Hit>& out = hits[b];
    const bool within = search.scan(texts[b], [&](size_t pos, uint32_t id) {
      if (++total > kMaxMatches) return false;
      out.push_back(Hit{static_cast<uint32_t>(pos), id});
      return true;
    });
    if (!within) return std::nullopt;
  }
  return hits;
}

// The position after the character that starts at `pos` (ill-formed bytes count one each).
size_t next_boundary(std::string_view text, size_t pos) {
  ++pos;
  while (pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) ++pos;
  return pos;
}

// The blocks' lower-cased texts with every occurrence of a junk fingerprint taken out. The
// occurrences are those of the first search: after one at p the next counted starts at the
// next character boundary after p.
std::vector<std::string> remove_junk(const std::vector<std::string>& lowered, const BlockHits& hits,
                                     const std::vector<Fingerprint>& fps) {
  std::vector<std::string> out;
  out.reserve(lowered.size());
  std::vector<size_t> next_allowed(fps.size(), 0);
  std::vector<std::pair<size_t, size_t>> ranges;
  for (size_t b = 0; b < lowered.size(); ++b) {
    const std::string& text = lowered[b];
    ranges.clear();
    std::fill(next_allowed.begin(), next_allowed.end(), 0);
    for (const Hit& h : hits[b]) {
      if (!fps[h.fingerprint].junk || h.start < next_allowed[h.fingerprint]) continue;
      ranges.emplace_back(h.start, h.start + fps[h.fingerprint].text.size());
      next_allowed[h.fingerprint] = next_boundary(text, h.start);
    }
    out.push_back(ranges.empty() ? text : lower_case(remove_ranges(text, ranges)));
  }
  return out;
}

json match_object(const Hit& h, const Fingerprint& fp) {
  json m = json::object();
  m["start"] = uint64_t{h.start};
  m["end"] = uint64_t{h.start} + fp.text.size();
  m["nmer"] = fp.nmer;
  if (fp.linked != nullptr) {
    m["edge"] = *fp.linked;
    if (fp.metadata != nullptr) m["metadata"] = *fp.metadata;
  }
  return m;
}

// The block's dominant edge: the highest count, a later edge (in the object's key order) winning
// a tie; its share of all the block's counted edge hits as a percentage.
json dominant_entry(const json& edge_counts) {
  json entry = json::object();
  const std::string* best = nullptr;
  uint64_t best_count = 0;
  uint64_t total = 0;
  for (auto it = edge_counts.begin(); it != edge_counts.end(); ++it) {
    const uint64_t count = it.value().get<uint64_t>();
    total += count;
    if (best == nullptr || count >= best_count) {
      best = &it.key();
      best_count = count;
    }
  }
  entry["edge"] = best != nullptr ? json(*best) : json(nullptr);
  entry["count"] = best_count;
  entry["total_edges"] = total;
  entry["source.confidence"] = total == 0 ? 0.0 : static_cast<double>(best_count) / static_cast<double>(total) * 100.0;
  entry["is_dupe"] = false;
  return entry;
}

// A row-major n-by-n matrix as an array of rows.
template <class T>
json matrix_json(const std::vector<T>& values, size_t n) {
  json rows = json::array();
  rows.get_ref<json::array_t&>().reserve(n);
  for (size_t i = 0; i < n; ++i) {
    json row = json::array();
    row.get_ref<json::array_t&>().reserve(n);
    for (size_t j = 0; j < n; ++j) row.push_back(values[i * n + j]);
    rows.push_back(std::move(row));
  }
  return rows;
}

bool starts_with(const std::string& s, std::string_view prefix) { return std::string_view(s).starts_with(prefix); }

}  // namespace

SimilarityMatrices compute_similarity_matrices(const std::vector<BlockNmerCounts>& blocks, size_t universe) {
  SimilarityMatrices m;
  const size_t n = blocks.size();
  m.n = n;
  m.jaccard.assign(n * n, 0.0);
  m.cosine.assign(n * n, 0.0);
  m.overlap.assign(n * n, 0);

  // Each block's n-mer set as a bitset (the overlap is a popcount), and its sum of squares.
  const size_t words = (universe + 63) / 64;
  std::vector<uint64_t> bits(n * words, 0);
  std::vector<uint64_t> squares(n, 0);
  for (size_t i = 0; i < n; ++i) {
    for (auto [id, count] : blocks[i]) {
      bits[i * words + id / 64] |= uint64_t{1} << (id % 64);
      squares[i] += count * count;
    }
  }
  std::vector<uint64_t> row_counts(universe, 0);  // block i's counts, dense, for the dot products
  for (size_t i = 0; i < n; ++i) {
    for (auto [id, count] : blocks[i]) row_counts[id] = count;
    for (size_t j = i; j < n; ++j) {
      uint64_t overlap = 0;
      for (size_t w = 0; w < words; ++w) overlap += std::popcount(bits[i * words + w] & bits[j * words + w]);
      const uint64_t either = blocks[i].size() + blocks[j].size() - overlap;
      const double jaccard = either == 0 ? 0.0 : static_cast<double>(overlap) / static_cast<double>(either);
      uint64_t dot = 0;
      if (overlap != 0) {
        for (auto [id, count] : blocks[j]) dot += row_counts[id] * count;
      }
      double cosine = 0.0;
      if (squares[i] >= 1 && squares[j] >= 1) {
        cosine = static_cast<double>(dot) /
                 (std::sqrt(static_cast<double>(squares[i])) * std::sqrt(static_cast<double>(squares[j])));
      }
      for (size_t at : {i * n + j, j * n + i}) {
        m.overlap[at] = overlap;
        m.jaccard[at] = jaccard;
        m.cosine[at] = cosine;
      }
    }
    for (auto [id, count] : blocks[i]) row_counts[id] = 0;
  }
  return m;
}

std::vector<bool> find_duplicate_blocks(const SimilarityMatrices& m, double jaccard_threshold,
                                        double cosine_threshold) {
  const size_t n = m.n;
  std::vector<size_t> parent(n);
  std::iota(parent.begin(), parent.end(), size_t{0});
  std::vector<bool> paired(n, false);
  auto root = [&](size_t b) {
    size_t r = b;
    while (parent[r] != r) r = parent[r];
    while (parent[b] != r) b = std::exchange(parent[b], r);
    return r;
  };
  for (size_t i = 0; i < n; ++i) {
    for (size_t j = i + 1; j < n; ++j) {
      // A comparison with NaN does not hold, so a NaN never makes a pair.
      if (!(m.jaccard[i * n + j] >= jaccard_threshold) && !(m.cosine[i * n + j] >= cosine_threshold)) continue;
      paired[i] = paired[j] = true;
      const size_t a = root(i), b = root(j);
      if (a != b) parent[a] = b;
    }
  }
  // In every group only its lowest block stays unmarked: blocks are visited in ascending order,
  // so the first block met of each root is that group's lowest.
  std::vector<bool> dupe(n, false);
  std::vector<bool> root_seen(n, false);
  for (size_t b = 0; b < n; ++b) {
    if (!paired[b]) continue;
    const size_t r = root(b);
    if (root_seen[r]) dupe[b] = true;
    root_seen[r] = true;
  }
  return dupe;
}

std::string remove_ranges(std::string_view text, const std::vector<std::pair<size_t, size_t>>& ranges) {
  std::string out;
  out.reserve(text.size());
  size_t cursor = 0;
  for (auto [start, end] : ranges) {
    start = std::min(start, text.size());
    end = std::min(end, text.size());
    if (start > cursor) out.append(text.substr(cursor, start - cursor));
    cursor = std::max(cursor, end);
  }
  if (cursor < text.size()) out.append(text.substr(cursor));
  return out;
}

TransformOutput transform_results(const config::TransformerConfig& config, const dava::FingerprintMap& fingerprints,
                                  const NmerEdges& nmer_to_edges, const EdgeData& edge_to_auth,
                                  const std::vector<std::string>& input_blocks) {
  return transform_results(config, fingerprints, nmer_to_edges, edge_to_auth,
                           std::vector<std::string_view>(input_blocks.begin(), input_blocks.end()));
}

TransformOutput transform_results(const config::TransformerConfig& config, const dava::FingerprintMap& fingerprints,
                                  const NmerEdges& nmer_to_edges, const EdgeData& edge_to_auth,
                                  const std::vector<std::string_view>& input_blocks) {
  TransformOutput out;
  uint64_t input_size = 0;
  for (const std::string_view b : input_blocks) input_size += b.size();
  const uint64_t fingerprint_count = fingerprints.size();
  if (input_size > kMaxInputBytes || fingerprint_count > kMaxFingerprints || input_blocks.size() > kMaxBlocks) {
    out.document = reduced_form(fingerprint_count, input_size);
    return out;
  }

  // The fingerprints, lower-cased once, with their edges; counted edges numbered densely.
  std::vector<Fingerprint> fps;
  fps.reserve(fingerprints.size());
  std::vector<const std::string*> edge_names;
  std::unordered_map<std::string_view, uint32_t> edge_index;
  for (const auto& [nmer, chunk] : fingerprints) {
    Fingerprint& fp = fps.emplace_back();
    fp.nmer = nmer;
    fp.text = lower_case(chunk);
    const auto edges = nmer_to_edges.find(nmer);
    if (edges == nmer_to_edges.end()) continue;
    for (const std::string& e : edges->second) {
      if (fp.linked == nullptr && starts_with(e, kLinkedPrefix)) fp.linked = &e;
      if (!starts_with(e, kCountedPrefix)) continue;
      auto [slot, added] = edge_index.try_emplace(e, static_cast<uint32_t>(edge_names.size()));
      if (added) edge_names.push_back(&e);
      fp.counted.push_back(slot->second);
    }
    if (fp.linked != nullptr) {
      const auto data = edge_to_auth.find(*fp.linked);
      if (data != edge_to_auth.end()) {
        fp.metadata = &data->second;
        const json& d = data->second;
        if (d.is_object()) {
          const auto flag = d.find("is_junk");
          fp.junk = flag != d.end() && flag->is_boolean() && flag->get<bool>();
        }
      }
    }
  }
  std::vector<std::string_view> patterns;
  patterns.reserve(fps.size());
  for (const Fingerprint& fp : fps) patterns.emplace_back(fp.text);
  const PatternSearch search(std::move(patterns));

  std::vector<std::string> texts;
  texts.reserve(input_blocks.size());
  for (const std::string_view b : input_blocks) texts.push_back(lower_case(b));
  std::optional<BlockHits> hits = find_block_matches(texts, search);
  if (!hits) {
    out.document = reduced_form(fingerprint_count, input_size);
    return out;
  }

  // Junk: fingerprints that matched and whose linked edge is junk are cut out of the texts, and
  // the texts searched again.
  if (config.redact_junk.value_or(false)) {
    std::vector<bool> matched(fps.size(), false);
    for (const auto& block : *hits)
      for (const Hit& h : block) matched[h.fingerprint] = true;
    bool any_junk = false;
    for (size_t i = 0; i < fps.size(); ++i) {
      fps[i].junk = fps[i].junk && matched[i];
      any_junk = any_junk || fps[i].junk;
    }
    if (any_junk) {
      texts = remove_junk(texts, *hits, fps);
      hits = find_block_matches(texts, search);
      if (!hits) {
        out.document = reduced_form(fingerprint_count, input_size);
        return out;
      }
    }
  }
  texts = {};

  const size_t n = hits->size();
  json matches_in_blocks = json::array();
  json edge_counts_per_block = json::array();
  std::vector<json> dominant(n);
  std::vector<BlockNmerCounts> block_nmers(n);
  std::vector<uint64_t> per_fp(fps.size(), 0);
  std::vector<uint64_t> per_edge(edge_names.size(), 0);
  std::vector<uint32_t> touched;
  for (size_t b = 0; b < n; ++b) {
    const std::vector<Hit>& block = (*hits)[b];
    json matches = json::array();
    matches.get_ref<json::array_t&>().reserve(block.size());
    touched.clear();
    for (const Hit& h : block) {
      matches.push_back(match_object(h, fps[h.fingerprint]));
      if (per_fp[h.fingerprint]++ == 0) touched.push_back(h.fingerprint);
    }
    std::sort(touched.begin(), touched.end());
    BlockNmerCounts& counts = block_nmers[b];
    counts.reserve(touched.size());
    std::vector<uint32_t> edges_hit;
    for (uint32_t f : touched) {
      counts.emplace_back(f, per_fp[f]);
      for (uint32_t e : fps[f].counted) {
        if (per_edge[e] == 0) edges_hit.push_back(e);
        per_edge[e] += per_fp[f];
      }
      per_fp[f] = 0;
    }
    json edge_counts = json::object();
    for (uint32_t e : edges_hit) {
      edge_counts[*edge_names[e]] = per_edge[e];
      per_edge[e] = 0;
    }
    dominant[b] = dominant_entry(edge_counts);

    json m = json::object();
    m["block_id"] = uint64_t{b};
    m["matches"] = std::move(matches);
    matches_in_blocks.push_back(std::move(m));
    json c = json::object();
    c["block_id"] = uint64_t{b};
    c["edge_counts"] = std::move(edge_counts);
    edge_counts_per_block.push_back(std::move(c));
  }
  hits.reset();

  const SimilarityMatrices sim = compute_similarity_matrices(block_nmers, fps.size());
  const std::vector<bool> dupes =
      find_duplicate_blocks(sim, config.jaccard_threshold.value_or(kDefaultJaccardThreshold),
                            config.cos_similarity_threshold.value_or(kDefaultCosineThreshold));

  json dominant_edge_per_block = json::array();
  for (size_t b = 0; b < n; ++b) {
    json& entry = dominant[b];
    entry["is_dupe"] = bool{dupes[b]};
    // The dominant edge's own data is written over the entry.
    if (const json& edge = entry["edge"]; edge.is_string()) {
      const auto data = edge_to_auth.find(edge.get_ref<const std::string&>());
      if (data != edge_to_auth.end() && data->second.is_object()) {
        for (auto it = data->second.begin(); it != data->second.end(); ++it) entry[it.key()] = it.value();
      }
    }
    json row = json::object();
    row["block_id"] = uint64_t{b};
    for (auto it = entry.begin(); it != entry.end(); ++it) row[it.key()] = std::move(it.value());
    dominant_edge_per_block.push_back(std::move(row));
  }

  json block_ids = json::array();
  for (size_t b = 0; b < n; ++b) block_ids.push_back(uint64_t{b});
  json similarity = json::object();
  similarity["jaccard_matrix"] = matrix_json(sim.jaccard, n);
  similarity["cosine_matrix"] = matrix_json(sim.cosine, n);
  similarity["overlap_matrix"] = matrix_json(sim.overlap, n);
  similarity["block_ids"] = std::move(block_ids);

  json doc = json::object();
  doc["matches_in_blocks"] = std::move(matches_in_blocks);
  doc["edge_counts_per_block"] = std::move(edge_counts_per_block);
  doc["dominant_edge_per_block"] = std::move(dominant_edge_per_block);
  doc["similarity_matrices"] = std::move(similarity);
  out.document = std::move(doc);
  return out;
}

}  // namespace vz::transformer
