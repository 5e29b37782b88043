// Block similarity, duplicate blocks and the junk stage of the transformer.
#include "transformer/transformer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <vector>

using nlohmann::json;
using namespace vz::transformer;

namespace {

// Inserts the pairs into the fingerprint map in the order given and returns only the JSON document
// of the result, so the tests check what the whole transformer reports rather than single steps.
json run(const vz::config::TransformerConfig& config, const std::vector<std::pair<uint64_t, std::string>>& fps,
         const NmerEdges& edges, const EdgeData& data, const std::vector<std::string>& blocks) {
  vz::dava::FingerprintMap map;
  for (const auto& [k, v] : fps) map.insert(k, v);
  return transform_results(config, map, edges, data, blocks).document;
}

// Compares with the JSON boolean true, so a block whose flag is missing its boolean type is not
// collected.
std::set<size_t> dupes_of(const json& doc) {
  std::set<size_t> out;
  for (const json& e : doc["dominant_edge_per_block"])
    if (e["is_dupe"] == true) out.insert(e["block_id"].get<size_t>());
  return out;
}

// Matrices for n blocks where only the listed pairs have a Jaccard and a cosine value.
struct Pair {
  size_t i, j;
  double jaccard, cosine;
};
// Each value is written at both (i, j) and (j, i), because the matrices are flat, row by row, and
// symmetric. The diagonal and all overlaps stay 0, so a case can only get its result from the
// listed Jaccard and cosine values.
SimilarityMatrices with_pairs(size_t n, const std::vector<Pair>& pairs) {
  SimilarityMatrices m{n, std::vector<double>(n * n, 0.0), std::vector<double>(n * n, 0.0),
                       std::vector<uint64_t>(n * n, 0)};
  for (const Pair& p : pairs) {
    m.jaccard[p.i * n + p.j] = m.jaccard[p.j * n + p.i] = p.jaccard;
    m.cosine[p.i * n + p.j] = m.cosine[p.j * n + p.i] = p.cosine;
  }
  return m;
}

// Turns the flag per block into a set of block indices, which reads better in a failure message
// and compares directly with the wanted set.
std::set<size_t> marked(const std::vector<bool>& dupes) {
  std::set<size_t> out;
  for (size_t i = 0; i < dupes.size(); ++i)
    if (dupes[i]) out.insert(i);
  return out;
}

vz::config::TransformerConfig junk_on() {
  vz::config::TransformerConfig c;
  c.redact_junk = true;
  return c;
}

}  // namespace

// Jaccard and overlap look at distinct n-mers, while cosine uses the counts. Blocks 0 and 3 share
// one of three distinct n-mers, giving 1/3, and their dot product is 1 * 3 with norms sqrt(5) and
// sqrt(10).
TEST(Similarity, MatricesOfSetsAndCounts) {
  const std::vector<BlockNmerCounts> blocks{
      {{0, 2}, {1, 1}},  // 0
      {{0, 2}, {1, 1}},  // 1: the same
      {},                // 2: no matches
      {{1, 3}, {2, 1}},  // 3: shares n-mer 1 with blocks 0 and 1
  };
  const SimilarityMatrices m = compute_similarity_matrices(blocks, 3);
  ASSERT_EQ(m.n, 4u);
  auto at = [&](const auto& v, size_t i, size_t j) { return v[i * 4 + j]; };
  EXPECT_EQ(at(m.jaccard, 0, 1), 1.0);
  EXPECT_EQ(at(m.overlap, 0, 1), 2u);
  // Spelled out instead of 1.0 because the comparison is exact and sqrt(5) * sqrt(5) is not
  // exactly 5 in floating point.
  EXPECT_EQ(at(m.cosine, 0, 1), 5.0 / (std::sqrt(5.0) * std::sqrt(5.0)));
  EXPECT_EQ(at(m.jaccard, 0, 3), 1.0 / 3.0);
  EXPECT_EQ(at(m.overlap, 3, 0), 1u);
  EXPECT_EQ(at(m.cosine, 0, 3), 3.0 / (std::sqrt(5.0) * std::sqrt(10.0)));
  EXPECT_EQ(at(m.cosine, 3, 0), at(m.cosine, 0, 3));
  EXPECT_EQ(at(m.jaccard, 3, 3), 1.0);
  EXPECT_EQ(at(m.overlap, 3, 3), 2u);
  // A block without matches gets 0 everywhere, even against itself at k = 2, where a plain
  // division would be 0 / 0.
  for (size_t k = 0; k < 4; ++k) {
    EXPECT_EQ(at(m.jaccard, 2, k), 0.0);
    EXPECT_EQ(at(m.cosine, k, 2), 0.0);
    EXPECT_EQ(at(m.overlap, 2, k), 0u);
  }
}

// Blocks linked directly or through others form one group, and all but the lowest index are
// marked. With pairs 2-3 and 1-3, block 2 reaches block 1 only through 3, so 1 is kept and 2 and 3
// are marked. Either measure is enough to link a pair.
TEST(Similarity, DuplicateBlocks) {
  // The closest double under the threshold, which together with the case at exactly 0.13 pins the
  // comparison as inclusive.
  const double below = std::nextafter(0.13, 0.0);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    size_t n;
    std::vector<Pair> pairs;
    std::set<size_t> want;
  } cases[] = {
      {"one block", 1, {}, {}},
      {"a chain: 0-1 and 1-2 but not 0-2", 3, {{0, 1, 0.5, 0}, {1, 2, 0.5, 0}}, {1, 2}},
      {"a chain joined from its top", 4, {{2, 3, 0.9, 0}, {1, 3, 0.9, 0}}, {2, 3}},
      {"two groups", 5, {{2, 3, 1, 1}, {0, 4, 1, 1}}, {3, 4}},
      {"Jaccard exactly at the threshold", 2, {{0, 1, 0.13, 0}}, {1}},
      {"just below both thresholds", 2, {{0, 1, below, std::nextafter(0.48, 0.0)}}, {}},
      {"cosine alone", 2, {{0, 1, 0, 0.48}}, {1}},
      {"NaN makes no pair", 2, {{0, 1, nan, nan}}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(marked(find_duplicate_blocks(with_pairs(c.n, c.pairs), 0.13, 0.48)), c.want) << c.name;
  }
  // Blocks without matches: all zero, no pairs while the thresholds are above 0.
  EXPECT_EQ(marked(find_duplicate_blocks(compute_similarity_matrices({{}, {}, {}}, 0), 0.13, 0.48)),
            std::set<size_t>{});
}

TEST(Similarity, DuplicatesThroughTheDocument) {
  // Tokens that only match themselves.
  auto tok = [](int i) { return "<" + std::to_string(i) + ">"; };
  // The angle brackets keep one token from being found inside another, so the n-mers in a block
  // are exactly the ids passed to text().
  std::vector<std::pair<uint64_t, std::string>> fps;
  for (int i = 0; i < 10; ++i) fps.emplace_back(100 + i, tok(i));
  auto text = [&](std::initializer_list<int> ids) {
    std::string s;
    for (int i : ids) s += tok(i) + " ";
    return s;
  };
  // Identical blocks: Jaccard 1, the later block is the duplicate.
  json doc = run({}, fps, {}, {}, {text({1, 2}), text({1, 2})});
  EXPECT_EQ(doc["similarity_matrices"]["jaccard_matrix"][0][1], 1.0);
  EXPECT_EQ(doc["similarity_matrices"]["overlap_matrix"][1][0], 2u);
  EXPECT_EQ(dupes_of(doc), std::set<size_t>{1});

  // Sharing 1 of 8 distinct n-mers (0.125) is no pair; 1 of 7 (0.143) is, with the defaults.
  doc = run({}, fps, {}, {}, {text({0, 1, 2, 3, 9}), text({4, 5, 6, 9})});
  // Five and four n-mers with one shared leave 5 + 4 - 1 = 8 distinct ones. 0.125 is exact in
  // binary, so comparing for equality works.
  EXPECT_EQ(doc["similarity_matrices"]["jaccard_matrix"][0][1], 0.125);
  EXPECT_EQ(dupes_of(doc), std::set<size_t>{});
  const std::vector<std::string> seven{text({0, 1, 2, 9}), text({4, 5, 6, 9})};
  EXPECT_EQ(dupes_of(run({}, fps, {}, {}, seven)), std::set<size_t>{1});
  // Configured thresholds replace the defaults.
  vz::config::TransformerConfig strict;
  // Both limits have to be raised, since either one can make the pair: these blocks have Jaccard
  // 1/7 and cosine 1 / (2 * 2) = 0.25.
  strict.jaccard_threshold = 0.2;
  strict.cos_similarity_threshold = 0.9;
  EXPECT_EQ(dupes_of(run(strict, fps, {}, {}, seven)), std::set<size_t>{});
}

// Offsets count bytes: the euro sign takes three in UTF-8, so in the first block the junk text
// starts at 1 and, after "b" at 5, again at 6.
TEST(Junk, StageOnlyWhenConfiguredAndOnlyForBooleanTrue) {
  const std::vector<std::pair<uint64_t, std::string>> fps{{1, "€X"}, {2, "abc"}};
  // Only n-mer 1 has an edge, so n-mer 2 can never count as junk and is free to match in the
  // cleaned text.
  const NmerEdges edges{{1, {"LNKD-junk"}}};
  const EdgeData junk{{"LNKD-junk", {{"is_junk", true}}}};
  const std::vector<std::string> blocks{"a€xb€Xc", "no junk here"};
  using Spans = std::vector<std::pair<uint64_t, uint64_t>>;
  auto spans = [](const json& doc, size_t b) {
    Spans out;
    for (const json& m : doc["matches_in_blocks"][b]["matches"]) out.emplace_back(m["start"], m["nmer"]);
    return out;
  };
  const Spans as_read{{1, 1}, {6, 1}};

  // Switched off: junk edges change nothing; offsets are into the lower-cased blocks.
  EXPECT_EQ(spans(run({}, fps, edges, junk, blocks), 0), as_read);
  // Switched on, but no edge says junk (a string "true" is not the boolean).
  for (const EdgeData& data : {EdgeData{}, EdgeData{{"LNKD-junk", {{"is_junk", "true"}}}},
                               EdgeData{{"LNKD-junk", {{"is_junk", 1}}}}}) {
    EXPECT_EQ(spans(run(junk_on(), fps, edges, data, blocks), 0), as_read) << json(data).dump();
  }
  // Switched on with junk: both occurrences of the multi-byte junk text go, and what remains
  // is searched again: "abc" now matches, with offsets into the junk-free text.
  const json doc = run(junk_on(), fps, edges, junk, blocks);
  EXPECT_EQ(spans(doc, 0), (Spans{{0, 2}}));
  EXPECT_EQ(doc["matches_in_blocks"][0]["matches"][0]["end"], 3u);
  EXPECT_EQ(spans(doc, 1), Spans{});
  // The similarity matrices also follow the second search: block 0 holds one distinct n-mer, the
  // "abc" that appeared after the removal.
  EXPECT_EQ(doc["similarity_matrices"]["overlap_matrix"][0][0], 1u);
}

// All junk ranges must be found before anything is cut. In "xxabcdefyy" they are [2, 6) and [4,
// 8); cutting the first alone would leave "xxefyy", where "cdef" is no longer found and "ef" would
// stay behind.
TEST(Junk, OverlappingJunkIsRemovedAsOneStretch) {
  const NmerEdges edges{{1, {"LNKD-j"}}, {2, {"LNKD-j"}}};
  const EdgeData junk{{"LNKD-j", {{"is_junk", true}, {"auth.allow", json::array()}}}};
  struct Case {
    const char* name;
    std::vector<std::pair<uint64_t, std::string>> fps;
    std::string block;
    std::string left;  // what the junk-free text still holds
  } cases[] = {
      {"two junk texts sharing bytes", {{1, "ABCD"}, {2, "cdef"}}, "xxabcdefyy", "xxyy"},
      {"overlapping occurrences of one junk text", {{1, "aa"}}, "baaab", "bb"},
      {"the whole block", {{1, "aa"}}, "aaaa", ""},
  };
  for (const Case& c : cases) {
    auto fps = c.fps;
    // The expected remainder is itself registered as n-mer 9, so the second search reports it if
    // it is there. An empty remainder cannot be searched for, so a text that is not in the block
    // takes its place.
    fps.emplace_back(9, c.left.empty() ? std::string("?") : c.left);
    const json doc = run(junk_on(), fps, edges, junk, {c.block});
    const json& matches = doc["matches_in_blocks"][0]["matches"];
    if (c.left.empty()) {
      EXPECT_TRUE(matches.empty()) << c.name;
      continue;
    }
    // Stops the test on a wrong count, because the lines below index the first match.
    ASSERT_EQ(matches.size(), 1u) << c.name;
    EXPECT_EQ(matches[0]["nmer"], 9u) << c.name;
    // The match is as long as the remainder, so an end equal to that length also means it starts
    // at 0.
    EXPECT_EQ(matches[0]["end"], c.left.size()) << c.name;
  }
}

// Ranges are half-open, so {5, 6} drops only the "5". A range nested in an earlier one must not
// pull the end back: after {2, 6}, {3, 4} still leaves "016789". An end past the text, as in {8,
// 20}, cuts up to the last character.
TEST(Junk, RemoveRanges) {
  struct Case {
    std::vector<std::pair<size_t, size_t>> ranges;
    std::string want;
  } cases[] = {
      {{}, "0123456789"},
      {{{0, 2}, {5, 6}}, "2346789"},
      {{{2, 6}, {4, 8}}, "0189"},
      {{{2, 6}, {3, 4}}, "016789"},
      {{{8, 20}}, "01234567"},
      {{{0, 10}}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(remove_ranges("0123456789", c.ranges), c.want);
}
