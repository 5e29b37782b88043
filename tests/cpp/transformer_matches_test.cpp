// Lower-casing, the pattern search, the size limits and the match, edge-count and dominant-edge
// parts of the transformer's document.
#include "transformer/transformer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "transformer/lower_case.h"
#include "transformer/pattern_search.h"

using nlohmann::json;
using namespace vz::transformer;

namespace {

// Arguments of one transform_results call. The tests fill it by position, as {config,
// fingerprints, edges, data, blocks}, so the order of the fields matters. Fingerprints are a
// vector of pairs so that a case fixes the order in which they are inserted.
struct Input {
  vz::config::TransformerConfig config;
  std::vector<std::pair<uint64_t, std::string>> fingerprints;
  NmerEdges edges;
  EdgeData data;
  std::vector<std::string> blocks;

  // Builds a new map on each call and leaves the fields alone, so const table entries can be run.
  // Only the document part of the result is returned.
  json run() const {
    vz::dava::FingerprintMap map;
    for (const auto& [k, v] : fingerprints) map.insert(k, v);
    return transform_results(config, map, edges, data, blocks).document;
  }
};

// The whole document expected once a limit is passed. Only the two numbers vary. The two per-block
// keys hold empty objects here, whereas the full form holds arrays with one entry per block.
json reduced(uint64_t fingerprints, uint64_t size) {
  return json{{"matches_in_blocks", json::object()},
              {"edge_counts_per_block", json::object()},
              {"jaccard_similarity", json::array()},
              {"cosine_similarity", json::array()},
              {"overlap_counts", json::array()},
              {"duplicate_blocks", json::array()},
              {"fingerprint_count", fingerprints},
              {"input_size", size},
              {"optimized", true}};
}

// (start, end, nmer) of a block's matches.
std::vector<std::tuple<uint64_t, uint64_t, uint64_t>> spans(const json& doc, size_t block) {
  std::vector<std::tuple<uint64_t, uint64_t, uint64_t>> out;
  // Keeps the document's order, so comparing the result checks the order of matches as well as
  // their positions. Edge and metadata are left out.
  for (const json& m : doc["matches_in_blocks"][block]["matches"]) out.emplace_back(m["start"], m["end"], m["nmer"]);
  return out;
}

using Spans = std::vector<std::tuple<uint64_t, uint64_t, uint64_t>>;

}  // namespace

// Lengths can change: İ is two bytes and becomes three, an i and a two-byte combining dot. The
// literals with \xFF are split before "ABC" because a hex escape takes every hex digit that
// follows, and A, B and C are hex digits.
TEST(LowerCase, FullMappingsFinalSigmaAndBytesThatAreNotText) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"Hello, WORLD 123", "hello, world 123"},
      {"ΟΔΟΣ", "οδος"},                    // a final capital sigma becomes ς
      {"ΟΔΟΣ ΚΑΙ", "οδος και"},            // also before a space
      {"ΟΔΟΣA", "οδοσa"},                  // not before a letter
      {"Σ", "σ"},                          // nor with no letter before it
      {"İSTANBUL", "i\xCC\x87stanbul"},    // full mapping: one character becomes two
      {"ÄÖÜ straße", "äöü straße"},
      {"\xFF" "ABC\xC3", "\xFF" "abc\xC3"},  // ill-formed bytes stay, characters around them are mapped
      {"Ω\xFE", "ω\xFE"},
  };
  for (const Case& c : cases) EXPECT_EQ(lower_case(c.in), c.out) << c.in;

  // Every ASCII byte, at every offset within a word.
  std::string all, want;
  // Each round appends all 128 values once, starting at shift and wrapping round. As 128 is a
  // multiple of 8, unshifted rounds would leave each value at the same offset modulo 8. With the
  // shift it moves back by one: 'A' (65) is at offset 1 in round 0 and at offset 0 in round 1.
  for (int shift = 0; shift < 8; ++shift) {
    for (int b = shift; b < 128 + shift; ++b) {
      // Appending single characters keeps the zero byte, which would end a C string.
      all += static_cast<char>(b % 128);
      want += static_cast<char>(b % 128 >= 'A' && b % 128 <= 'Z' ? b % 128 + 32 : b % 128);
    }
  }
  EXPECT_EQ(lower_case(all), want);
}

TEST(PatternSearch, FindsWhatAComparisonAtEveryPositionFinds) {
  // Random texts over a small alphabet, patterns of 1 to 11 bytes (some repeated, one empty):
  // every occurrence, ordered by position and then by pattern id.
  std::mt19937 rng(7);
  // The seed is fixed and the numbers are reduced with % instead of a library distribution, so a
  // failing round can be repeated with the same text and patterns.
  for (int round = 0; round < 200; ++round) {
    std::string text(rng() % 300, 'a');
    // Rounds with long patterns use a text of two letters, so that eight-byte strings recur more:
    // there are 2^8 = 256 of them, against 3^8 = 6561 with three letters.
    for (char& c : text) c = static_cast<char>('a' + rng() % (round % 3 == 1 ? 2 : 3));
    std::vector<std::string> owned;
    // Lengths are 8 to 11 in every third round and otherwise 1 to 9, with an empty pattern at
    // index 5 in some rounds. The long-pattern test comes first, so round 10 has no empty pattern
    // while rounds 0 and 20 do. Index 5 is odd, so that pattern is never replaced by a cut from
    // the text. Pattern 0, when it fits, is the end of the text and checks a match that finishes
    // on the last byte.
    for (int i = 0; i < 12; ++i) {
      // Every third round only patterns of eight bytes or more (their own path through the text).
      const size_t len = round % 3 == 1 ? 8 + rng() % 4 : round % 10 == 0 && i == 5 ? 0 : 1 + rng() % 9;
      std::string p(len, 'a');
      for (char& c : p) c = static_cast<char>('a' + rng() % 3);
      // Some cut from the text, one of them its end.
      if (i % 2 == 0 && len <= text.size()) p = text.substr(i == 0 ? text.size() - len : rng() % (text.size() - len + 1), len);
      owned.push_back(p);
    }
    // A duplicate under id 12. Both ids must be reported at each occurrence, 3 before 12.
    owned.push_back(owned[3]);
    // The views point into the strings of owned, so they are made after the last push_back:
    // growing the vector could move the strings and leave the views dangling.
    std::vector<std::string_view> views(owned.begin(), owned.end());
    PatternSearch search(views);
    std::vector<std::pair<size_t, uint32_t>> got, want;
    search.scan(text, [&](size_t pos, uint32_t id) {
      got.emplace_back(pos, id);
      return true;
    });
    // Position in the outer loop and id in the inner one give the order that scan must produce. An
    // empty pattern is never expected, yet it keeps its id, so the patterns after it are not
    // renumbered. Near the end of the text compare sees a shorter piece, which cannot equal the
    // pattern.
    for (size_t p = 0; p < text.size(); ++p)
      for (uint32_t id = 0; id < owned.size(); ++id)
        if (!owned[id].empty() && text.compare(p, owned[id].size(), owned[id]) == 0 &&
            p + owned[id].size() <= text.size())
          want.emplace_back(p, id);
    ASSERT_EQ(got, want) << "round " << round << " text " << text;
  }
}

TEST(PatternSearch, StopsWhenAskedAndReportsIt) {
  std::vector<std::string_view> patterns{"aa"};
  PatternSearch search(patterns);
  int seen = 0;
  // "aa" starts at positions 0 to 4, five times in all. The callback returns false on the third,
  // so scan must return false without making a fourth call.
  EXPECT_FALSE(search.scan("aaaaaa", [&](size_t, uint32_t) { return ++seen < 3; }));
  EXPECT_EQ(seen, 3);
  EXPECT_TRUE(search.scan("ab", [&](size_t, uint32_t) { return false; }));  // no occurrence: never asked
}

// Size and matches are totals over all blocks. mib.substr(1) and "y" together make exactly
// kMaxInputBytes. In the last case 100,000 letters give 99,999 overlapping matches and "aaa" gives
// two more, 100,001 in total, although neither block alone passes the limit.
TEST(TransformerLimits, ReducedFormAboveEachLimitFullFormAtIt) {
  const std::string mib(kMaxInputBytes, 'x');
  // Each chunk text contains a space and no block here does, so these fingerprints never match and
  // the cases using them depend on sizes and counts alone.
  auto fps = [](size_t n) {
    std::vector<std::pair<uint64_t, std::string>> v;
    for (size_t i = 0; i < n; ++i) v.emplace_back(i + 1, "chunk " + std::to_string(i));
    return v;
  };
  struct Case {
    const char* name;
    Input input;
    bool full;
    uint64_t size;
  } cases[] = {
      {"1 MiB + 1 byte", {{}, fps(1), {}, {}, {mib + "y"}}, false, kMaxInputBytes + 1},
      {"1 MiB in two blocks, 1000 fingerprints", {{}, fps(1000), {}, {}, {mib.substr(1), "y"}}, true, kMaxInputBytes},
      {"1001 fingerprints", {{}, fps(1001), {}, {}, {"abc"}}, false, 3},
      {"1001 blocks of one byte", {{}, fps(1), {}, {}, std::vector<std::string>(1001, "a")}, false, 1001},
      {"1000 blocks of one byte", {{}, fps(1), {}, {}, std::vector<std::string>(1000, "a")}, true, 1000},
      // One repeated byte: about a million overlapping matches of its chunk.
      {"1 MiB of one byte", {{}, {{9, std::string(65, 'x')}}, {}, {}, {mib}}, false, kMaxInputBytes},
      // The match limit: 100,000 matches are kept, 100,001 are not.
      {"100,000 matches", {{}, {{9, "aa"}}, {}, {}, {std::string(100'001, 'a')}}, true, 100'001},
      {"100,001 matches", {{}, {{9, "aa"}}, {}, {}, {std::string(100'000, 'a'), "aaa"}}, false, 100'003},
  };
  for (const Case& c : cases) {
    const json doc = c.input.run();
    // The full form has four top-level keys and the reduced one nine, so the key count tells them
    // apart.
    if (c.full) {
      EXPECT_EQ(doc.size(), 4u) << c.name;
      EXPECT_EQ(doc["matches_in_blocks"].size(), c.input.blocks.size()) << c.name;
    } else {
      // Comparing the whole document also shows that no matches found before the limit was passed
      // are left in it.
      EXPECT_EQ(doc, reduced(c.input.fingerprints.size(), c.size)) << c.name;
    }
  }
}

// 10^10 is more than 2^32, about 4.29 * 10^9. The number of matches is exactly at the limit, so
// the full form is still returned; one more letter in the block would give the reduced form,
// without the keys read below. The cosine can be compared exactly because the square root of 10^10
// is exactly 100,000. The overlap is 1 because it counts distinct n-mers, not matches.
TEST(TransformerLimits, CountsAndSumsOfSquaresDoNotWrapAt32Bits) {
  // 100,000 matches of one n-mer in one block: its sum of squares is 10^10.
  Input in{{}, {{9, "Aa"}}, {{9, {"LNKD-x"}}}, {}, {std::string(100'001, 'a')}};
  const json doc = in.run();
  EXPECT_EQ(doc["matches_in_blocks"][0]["matches"].size(), 100'000u);
  EXPECT_EQ(doc["edge_counts_per_block"][0]["edge_counts"]["LNKD-x"], 100'000u);
  EXPECT_EQ(doc["similarity_matrices"]["cosine_matrix"][0][0], 1.0);
  EXPECT_EQ(doc["similarity_matrices"]["overlap_matrix"][0][0], 1u);
}

TEST(TransformerMatches, WholeDocumentOfASmallRun) {
  Input in;
  in.fingerprints = {{11, "Quick"}, {22, "DOG"}, {33, "fox"}};
  // N-mer 11 matches twice and 22 once, so LNKD-a is counted 2 + 1 = 3 times and LNKD-b twice: 3
  // of 5 is 60 percent. "other" is neither attached nor counted, 33 has no edges, and 44 is not a
  // fingerprint, so its edge never appears.
  in.edges = {{11, {"other", "LNKD-a", "LNKD-b"}}, {22, {"LNKD-a"}}, {44, {"LNKD-z"}}};
  in.data = {{"LNKD-a", {{"auth.allow", {"u1"}}, {"label", "A"}}}, {"other", {{"x", 1}}}};
  in.blocks = {"The quick dog, the QUICK fox", "nothing here"};
  // Ends are exclusive. The n-mer counts of block 0 are 2, 1 and 1, whose squares add up to 6, and
  // its overlap with itself is its 3 distinct n-mers. A block without matches scores 0 even
  // against itself.
  json want = R"({
    "matches_in_blocks": [
      {"block_id": 0, "matches": [
        {"start": 4, "end": 9, "nmer": 11, "edge": "LNKD-a", "metadata": {"auth.allow": ["u1"], "label": "A"}},
        {"start": 10, "end": 13, "nmer": 22, "edge": "LNKD-a", "metadata": {"auth.allow": ["u1"], "label": "A"}},
        {"start": 19, "end": 24, "nmer": 11, "edge": "LNKD-a", "metadata": {"auth.allow": ["u1"], "label": "A"}},
        {"start": 25, "end": 28, "nmer": 33}]},
      {"block_id": 1, "matches": []}],
    "edge_counts_per_block": [
      {"block_id": 0, "edge_counts": {"LNKD-a": 3, "LNKD-b": 2}},
      {"block_id": 1, "edge_counts": {}}],
    "dominant_edge_per_block": [
      {"block_id": 0, "edge": "LNKD-a", "count": 3, "total_edges": 5, "source.confidence": 60.0,
       "is_dupe": false, "auth.allow": ["u1"], "label": "A"},
      {"block_id": 1, "edge": null, "count": 0, "total_edges": 0, "source.confidence": 0.0, "is_dupe": false}],
    "similarity_matrices": {
      "jaccard_matrix": [[1.0, 0.0], [0.0, 0.0]],
      "cosine_matrix": [[1.0, 0.0], [0.0, 0.0]],
      "overlap_matrix": [[3, 0], [0, 0]],
      "block_ids": [0, 1]}
  })"_json;
  // The cosine diagonal is the dot product over the product of two square roots, in that form.
  want["similarity_matrices"]["cosine_matrix"][0][0] = 6.0 / (std::sqrt(6.0) * std::sqrt(6.0));
  const json got = in.run();
  // JSON equality compares doubles exactly, with no tolerance, but takes an integer and a double
  // of the same value as equal.
  EXPECT_EQ(got, want) << got.dump(1);
  // Keys in byte order, as every object of the module keeps them.
  EXPECT_EQ(got.begin().key(), "dominant_edge_per_block");
}

TEST(TransformerMatches, EmptyInputs) {
  const json none = Input{{}, {{1, "a"}}, {}, {}, {}}.run();
  // Without blocks the full form is still returned, with empty arrays. The extra parentheses keep
  // the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(none, (json{{"matches_in_blocks", json::array()},
                        {"edge_counts_per_block", json::array()},
                        {"dominant_edge_per_block", json::array()},
                        {"similarity_matrices",
                         {{"jaccard_matrix", json::array()},
                          {"cosine_matrix", json::array()},
                          {"overlap_matrix", json::array()},
                          {"block_ids", json::array()}}}}));

  // No fingerprints (and an empty block): every block keeps its place, with nothing in it.
  const json empty = Input{{}, {}, {}, {}, {"abc", "", "def"}}.run();
  // Stops the test on a wrong size, because indexing a const JSON array past its end is undefined.
  ASSERT_EQ(empty["matches_in_blocks"].size(), 3u);
  for (size_t b = 0; b < 3; ++b) {
    EXPECT_EQ(empty["matches_in_blocks"][b], (json{{"block_id", b}, {"matches", json::array()}}));
    EXPECT_EQ(empty["edge_counts_per_block"][b], (json{{"block_id", b}, {"edge_counts", json::object()}}));
    // With no edges the key is present and null, and the confidence is 0 instead of the result of
    // dividing by zero.
    EXPECT_EQ(empty["dominant_edge_per_block"][b], (json{{"block_id", b},
                                                         {"edge", nullptr},
                                                         {"count", 0},
                                                         {"total_edges", 0},
                                                         {"source.confidence", 0.0},
                                                         {"is_dupe", false}}));
  }
  EXPECT_EQ(empty["similarity_matrices"]["block_ids"], json::array({0, 1, 2}));
}

// Offsets count bytes of the lower-cased block. In "é€ abc" the characters before the chunk take 2
// + 3 + 1 = 6 bytes. In "İx" the x moves from byte 2 to byte 3. In the sigma case the second word
// ends in σa, so it does not contain the chunk's ς. Matches with the same start follow insertion
// order, here 5, 3, 4, which is neither id order nor length order.
TEST(TransformerMatches, WhereChunkTextsAreFound) {
  struct Case {
    const char* name;
    std::vector<std::pair<uint64_t, std::string>> fps;
    std::string block;
    Spans want;
  } cases[] = {
      {"case ignored both ways", {{1, "ABC"}, {2, "xa"}}, "Xabc", {{0, 2, 2}, {1, 4, 1}}},
      {"overlapping occurrences", {{1, "aa"}}, "aaa", {{0, 2, 1}, {1, 3, 1}}},
      {"byte offsets after a multi-byte character", {{1, "abc"}}, "é€ abc", {{6, 9, 1}}},
      {"offsets in the lower-cased text, which is longer", {{1, "x"}}, "İx", {{3, 4, 1}}},
      {"a final sigma in the chunk matches only a final sigma", {{1, "ΟΔΟΣ"}}, "ΟΔΟΣ ΟΔΟΣA", {{0, 8, 1}}},
      {"same start: fingerprint order", {{5, "ab"}, {3, "a"}, {4, "abc"}}, "abc", {{0, 2, 5}, {0, 1, 3}, {0, 3, 4}}},
      {"chunk longer than the block", {{1, "abcd"}}, "abc", {}},
      {"an empty chunk text is skipped, the rest searched", {{1, ""}, {2, "b"}}, "ab", {{1, 2, 2}}},
      {"a block that is not text keeps its place", {{1, "ab"}}, "\xFF\xFE" "AB\xC3", {{2, 4, 1}}},
      {"a multi-byte chunk", {{1, "€€"}}, "€€€", {{0, 6, 1}, {3, 9, 1}}},
  };
  for (const Case& c : cases) {
    const json doc = Input{{}, c.fps, {}, {}, {c.block}}.run();
    EXPECT_EQ(spans(doc, 0), c.want) << c.name;
  }
}

// Each chunk occurs once, so the counts come straight from the edge lists. The first linked edge
// in list order is attached, even when others follow, while counting takes in every edge that
// qualifies. The lower-case "lnkd-c" is not counted.
TEST(TransformerMatches, LinkedAndCountedEdges) {
  Input in;
  in.fingerprints = {{1, "one"}, {2, "two"}, {3, "six"}};
  in.edges = {
      {1, {"plain", "LNKD-first", "LNKD-second"}},  // first linked edge attached, both counted
      {2, {"LNKD", "LNKD-b", "LNKD-b", "lnkd-c"}},   // "LNKD" attached, never counted; a repeat counts twice
      {3, {"LNK", "other"}},                        // no linked edge
  };
  in.data = {{"LNKD", "just a string"}, {"LNKD-first", {{"k", 1}}}};
  in.blocks = {"one two six"};
  const json doc = in.run();
  const json& m = doc["matches_in_blocks"][0]["matches"];
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0]["edge"], "LNKD-first");
  EXPECT_EQ(m[0]["metadata"], (json{{"k", 1}}));
  EXPECT_EQ(m[1]["edge"], "LNKD");
  EXPECT_EQ(m[1]["metadata"], "just a string");  // the edge's data whatever its type
  // Without a linked edge both keys are missing, not null, unlike the edge of a dominant entry.
  EXPECT_FALSE(m[2].contains("edge"));
  EXPECT_FALSE(m[2].contains("metadata"));
  EXPECT_EQ(doc["edge_counts_per_block"][0]["edge_counts"],
            (json{{"LNKD-first", 1}, {"LNKD-second", 1}, {"LNKD-b", 2}}));
}

// Data of the winning edge is written last and can replace computed values: count becomes 99 while
// total_edges stays 2 + 1 = 3. It plays no part in choosing the winner, which is settled by the
// real counts.
TEST(TransformerMatches, DominantEdge) {
  struct Case {
    const char* name;
    std::string block;
    EdgeData data;
    json want;  // the expected keys of the entry
  } cases[] = {
      {"3 of 4", "aa aa aa b", {},
       {{"edge", "LNKD-a"}, {"count", 3}, {"total_edges", 4}, {"source.confidence", 75.0}}},
      {"a tie goes to the later edge in key order", "aa b", {}, {{"edge", "LNKD-b"}, {"count", 1}, {"total_edges", 2}}},
      {"edge data is written over the entry", "aa aa b",
       {{"LNKD-a", {{"is_dupe", "maybe"}, {"owner", "ops"}, {"count", 99}}}},
       {{"edge", "LNKD-a"}, {"count", 99}, {"is_dupe", "maybe"}, {"owner", "ops"}, {"total_edges", 3}}},
      {"its block_id wins too", "aa", {{"LNKD-a", {{"block_id", "mine"}}}}, {{"block_id", "mine"}}},
      {"data that is not an object adds nothing", "aa", {{"LNKD-a", json::array({1, 2})}},
       {{"edge", "LNKD-a"}, {"count", 1}, {"is_dupe", false}}},
  };
  for (const Case& c : cases) {
    Input in{{}, {{1, "aa"}, {2, "b"}}, {{1, {"LNKD-a"}}, {2, {"LNKD-b"}}}, c.data, {c.block}};
    // Copied by value, because run() returns a temporary and a reference into it would dangle.
    const json entry = in.run()["dominant_edge_per_block"][0];
    // Only the keys listed in the case are compared, so each case names just what it is about.
    for (auto it = c.want.begin(); it != c.want.end(); ++it) EXPECT_EQ(entry[it.key()], it.value()) << c.name << ": " << it.key();
  }
}
